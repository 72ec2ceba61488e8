#include "storage.hpp"

#include <fstream>
#include <sstream>

#include "auth.hpp"
#include "rest.hpp"
#include "util.hpp"

namespace devserver {

namespace fs = std::filesystem;

namespace {

const char* kPublicBucket = "downloads";

void storage_error(httplib::Response& res, int status, const std::string& error, const std::string& message) {
    send_json(res, status, {{"statusCode", std::to_string(status)}, {"error", error}, {"message", message}});
}

bool known_bucket(const std::string& b) {
    return b == "screenshots" || b == "avatars" || b == "workspace-logos" || b == kPublicBucket;
}

std::string content_type_for(const std::string& path) {
    auto ends = [&](const char* s) {
        std::string e = s;
        return path.size() >= e.size() && lower(path.substr(path.size() - e.size())) == e;
    };
    if (ends(".json")) return "application/json";
    if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
    if (ends(".png")) return "image/png";
    if (ends(".sig") || ends(".minisig")) return "text/plain";
    if (ends(".gz") || ends(".tgz")) return "application/gzip";
    return "application/octet-stream";
}

std::string first_segment(const std::string& path) { return path.substr(0, path.find('/')); }

// Whether the member may put or remove an object at this path.
bool may_write(App& app, const Caller& who, const std::string& bucket, const std::string& path) {
    if (!who.member() || bucket == kPublicBucket) return false;
    auto owner = app.db().query("SELECT owner_id FROM storage_objects WHERE bucket = ? AND path = ?", {bucket, path});
    if (!owner.rows.empty() && text_of(owner.rows[0][0]) != who.uid) return false;
    const std::string head = first_segment(path);
    if (bucket == "screenshots")  // <block id>/image.jpg: only under the member's own blocks
        return !app.db().query("SELECT 1 FROM activity_blocks WHERE id = ? AND user_id = ?", {head, who.uid}).rows.empty();
    if (bucket == "avatars") return head == who.uid;
    if (bucket == "workspace-logos")
        return !app.db().query("SELECT 1 FROM workspaces WHERE id = ? AND owner_id = ?", {head, who.uid}).rows.empty();
    return false;
}

// Whether the member may read (or sign an address for) an object.
bool may_read(App& app, const Caller& who, const std::string& bucket, const std::string& path) {
    if (!who.member()) return false;
    auto owner = app.db().query("SELECT owner_id FROM storage_objects WHERE bucket = ? AND path = ?", {bucket, path});
    if (owner.rows.empty()) return false;
    if (text_of(owner.rows[0][0]) == who.uid) return true;
    if (bucket == "avatars") return true;  // profile photos are shown to fellow members
    if (bucket == "workspace-logos") return in_workspace(app, who.uid, first_segment(path));
    return false;
}

bool read_file(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

bool write_file(const fs::path& p, const std::string& data) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    fs::path tmp = p;
    tmp += ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) return false;
    }
    fs::rename(tmp, p, ec);
    return !ec;
}

void serve_file(App& app, const std::string& bucket, const std::string& path, httplib::Response& res) {
    std::string data;
    if (!read_file(app.storage_root() / bucket / path, data)) return storage_error(res, 404, "not_found", "Object not found");
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::move(data), content_type_for(path));
}

// "bucket/path..." split at the first slash.
bool split_target(const std::string& rest, std::string& bucket, std::string& path) {
    auto slash = rest.find('/');
    if (slash == std::string::npos) return false;
    bucket = rest.substr(0, slash);
    path = rest.substr(slash + 1);
    return true;
}

void upload(App& app, const Caller& who, const std::string& bucket, const std::string& path,
            const httplib::Request& req, httplib::Response& res) {
    if (!safe_object_path(bucket, path) || !known_bucket(bucket))
        return storage_error(res, 400, "invalid_key", "Invalid bucket or object path");
    if (!who.member()) return storage_error(res, 403, "Unauthorized", "new row violates row-level security policy");
    bool upsert = lower(req.get_header_value("x-upsert")) == "true" || req.method == "PUT";
    auto existing = app.db().query("SELECT owner_id FROM storage_objects WHERE bucket = ? AND path = ?", {bucket, path});
    if (!may_write(app, who, bucket, path))
        return storage_error(res, 403, "Unauthorized", "new row violates row-level security policy");
    if (!existing.rows.empty() && !upsert) return storage_error(res, 409, "Duplicate", "The resource already exists");
    if (!write_file(app.storage_root() / bucket / path, req.body))
        return storage_error(res, 500, "internal", "Could not store the object");
    std::string ctype = req.get_header_value("Content-Type");
    app.db().run(
        "INSERT INTO storage_objects (bucket, path, owner_id, content_type, size, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (bucket, path) DO UPDATE SET content_type = excluded.content_type, size = excluded.size, "
        "updated_at = excluded.updated_at",
        {bucket, path, who.uid, ctype.empty() ? content_type_for(path) : ctype,
         static_cast<std::int64_t>(req.body.size()), format_iso_ms(now_ms())});
    send_json(res, 200, {{"Key", bucket + "/" + path}, {"Id", sha256_hex(bucket + "/" + path).substr(0, 32)}});
}

void remove(App& app, const Caller& who, const std::string& bucket, const httplib::Request& req, httplib::Response& res) {
    if (!who.member()) return storage_error(res, 403, "Unauthorized", "permission denied");
    json body = parse_body(req);
    auto prefixes = body.find("prefixes");
    if (!body.is_object() || prefixes == body.end() || !prefixes->is_array())
        return storage_error(res, 400, "invalid_request", "prefixes must be a list of object paths");
    json removed = json::array();
    for (const auto& p : *prefixes) {
        if (!p.is_string()) continue;
        std::string path = p.get<std::string>();
        // Objects of others, and paths that are not objects at all, are passed over silently.
        if (!safe_object_path(bucket, path) || !may_write(app, who, bucket, path)) continue;
        auto r = app.db().query("SELECT 1 FROM storage_objects WHERE bucket = ? AND path = ? AND owner_id = ?",
                                {bucket, path, who.uid});
        if (r.rows.empty()) continue;
        std::error_code ec;
        fs::remove(app.storage_root() / bucket / path, ec);
        app.db().run("DELETE FROM storage_objects WHERE bucket = ? AND path = ?", {bucket, path});
        removed.push_back({{"name", path}, {"bucket_id", bucket}});
    }
    send_json(res, 200, removed);
}

void sign(App& app, const Caller& who, const std::string& bucket, const std::string& path, const httplib::Request& req,
          httplib::Response& res) {
    if (!safe_object_path(bucket, path)) return storage_error(res, 400, "invalid_key", "Invalid bucket or object path");
    json body = parse_body(req);
    auto exp = body.find("expiresIn");
    if (!body.is_object() || exp == body.end() || !exp->is_number() || exp->get<double>() < 1)
        return storage_error(res, 400, "invalid_request", "expiresIn must be a positive number of seconds");
    if (!may_read(app, who, bucket, path)) return storage_error(res, 400, "not_found", "Object not found");
    std::int64_t now_s = now_ms() / 1000;
    // Capped before the conversion, so a huge number gives the longest lifetime rather than a wrapped one.
    std::int64_t lifetime = static_cast<std::int64_t>(std::min(exp->get<double>(), 7.0 * 86400));
    std::string token = sign_jwt(app.settings.jwt_secret, {{"url", bucket + "/" + path}, {"iat", now_s}, {"exp", now_s + lifetime}});
    send_json(res, 200, {{"signedURL", "/object/sign/" + bucket + "/" + path + "?token=" + token}});
}

}  // namespace

std::optional<std::string> safe_object_path(const std::string& bucket, const std::string& path) {
    if (bucket.empty() || bucket.size() > 63) return std::nullopt;
    for (char c : bucket)
        if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
            return std::nullopt;
    if (path.empty() || path.size() > 1024) return std::nullopt;
    for (const auto& seg : split(path, '/')) {
        if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
        for (char c : seg)
            if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == 0x7f) return std::nullopt;
    }
    return bucket + "/" + path;
}

bool handle_storage_open(App& app, const std::string& rest, const httplib::Request& req, httplib::Response& res) {
    std::string bucket, path;
    if (rest.rfind("public/", 0) == 0 && (req.method == "GET" || req.method == "HEAD")) {
        if (!split_target(rest.substr(7), bucket, path) || !safe_object_path(bucket, path))
            storage_error(res, 400, "invalid_key", "Invalid bucket or object path");
        else if (bucket != kPublicBucket)
            storage_error(res, 400, "not_found", "Bucket not found");
        else
            serve_file(app, bucket, path, res);
        return true;
    }
    if (rest.rfind("sign/", 0) == 0 && req.method == "GET") {
        if (!split_target(rest.substr(5), bucket, path) || !safe_object_path(bucket, path)) {
            storage_error(res, 400, "invalid_key", "Invalid bucket or object path");
            return true;
        }
        auto claims = verify_jwt(app.settings.jwt_secret, req.get_param_value("token"));
        if (!claims || claims->value("url", "") != bucket + "/" + path) {
            storage_error(res, 400, "InvalidSignature", "Invalid signature");
            return true;
        }
        if (claims->value("exp", static_cast<std::int64_t>(0)) * 1000 <= now_ms()) {
            storage_error(res, 400, "InvalidJWT", "\"exp\" claim timestamp check failed");
            return true;
        }
        serve_file(app, bucket, path, res);
        return true;
    }
    return false;
}

void handle_storage(App& app, const Caller& caller, const std::string& rest, const httplib::Request& req,
                    httplib::Response& res) {
    std::string bucket, path;
    if (rest.rfind("sign/", 0) == 0 && req.method == "POST") {
        if (!split_target(rest.substr(5), bucket, path)) return storage_error(res, 400, "invalid_key", "Invalid object path");
        return sign(app, caller, bucket, path, req, res);
    }
    if (rest.rfind("authenticated/", 0) == 0 && req.method == "GET") {
        if (!split_target(rest.substr(14), bucket, path) || !safe_object_path(bucket, path))
            return storage_error(res, 400, "invalid_key", "Invalid object path");
        if (!may_read(app, caller, bucket, path)) return storage_error(res, 400, "not_found", "Object not found");
        return serve_file(app, bucket, path, res);
    }
    if (req.method == "DELETE" && rest.find('/') == std::string::npos) return remove(app, caller, rest, req, res);
    if (!split_target(rest, bucket, path)) return storage_error(res, 400, "invalid_key", "Invalid object path");
    if (req.method == "POST" || req.method == "PUT") return upload(app, caller, bucket, path, req, res);
    if (req.method == "GET") {
        if (!safe_object_path(bucket, path) || !may_read(app, caller, bucket, path))
            return storage_error(res, 400, "not_found", "Object not found");
        return serve_file(app, bucket, path, res);
    }
    storage_error(res, 405, "method_not_allowed", "Method not allowed");
}

}  // namespace devserver
