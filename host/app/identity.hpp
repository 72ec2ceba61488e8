#pragma once
#include "build_settings.hpp"
// Who the application is. Fixed when the program is built.
namespace corvane {
inline constexpr const char* kProductTitle = "Corvane Tracker";
// The version is a build setting: 0.4.3 unless a release build sets another.
inline constexpr const char* kAppVersion = settings::kAppVersion;
inline constexpr const char* kAppIdentifier = "com.corvane.tracker";
inline constexpr const char* kPackageName = "corvane-tracker";
inline constexpr const char* kAuthors = "Corvane";
inline constexpr const char* kDescription = "Corvane Tracker";
}  // namespace corvane
