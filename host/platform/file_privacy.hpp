#pragma once
// The member's data is theirs alone: screenshots, activity and the web view's storage are
// readable by no other local user.
#include <sys/types.h>

#include <optional>

namespace corvane {

// From now on every file and folder the process makes, and the processes it starts make (the
// web view's helpers, which write its storage and cache), is private to the user: umask 077.
// Remembers the umask the process was started with. Call once, first thing, before any thread.
void make_new_files_private();

// The umask the process was started with, for programs it starts that are not part of it (the
// browser that opens a link): their files are none of the program's business. nullopt when
// the process kept its umask.
std::optional<mode_t> starting_umask();

// Creates the data folder when missing and takes every permission of the group and others
// from it and from everything of the user's in it, as an earlier version may have left it (the
// data folder 0755, its files 0644). Failures are reported on standard error; never throws.
void secure_data_folder();

}  // namespace corvane
