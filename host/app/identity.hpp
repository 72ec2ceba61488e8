#pragma once
// Who the application is. Fixed when the program is built.
namespace corvane {
inline constexpr const char* kProductTitle = "Corvane Tracker";
inline constexpr const char* kAppVersion = "0.4.3";
inline constexpr int kVersionMajor = 0, kVersionMinor = 4, kVersionPatch = 3;
inline constexpr const char* kAppIdentifier = "com.corvane.tracker";
inline constexpr const char* kPackageName = "corvane-tracker";
inline constexpr const char* kAuthors = "Corvane";
inline constexpr const char* kDescription = "Corvane Tracker";
}  // namespace corvane
