#pragma once
// One secret in the system credential store, addressed by service and account.
#include <optional>
#include <string>

namespace corvane {

struct SecretRead {
    enum class Status { Found, Missing, Failed };
    Status status = Status::Missing;
    std::string value;  // Found: the secret, exactly as stored
    std::string error;  // Failed: the store's error text
};

// Reads the secret. A secret that is not valid UTF-8 text is a failure.
SecretRead secret_read(const std::string& service, const std::string& account);

// Sets the secret, creating the entry or replacing its secret, so that one entry remains.
// Answers the store's error text on failure.
std::optional<std::string> secret_write(const std::string& service, const std::string& account,
                                        const std::string& label, const std::string& value);

// Deletes the entry; a missing entry is not an error. Answers the store's error text on failure.
std::optional<std::string> secret_delete(const std::string& service, const std::string& account);

}  // namespace corvane
