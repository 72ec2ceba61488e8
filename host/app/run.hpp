#pragma once
namespace corvane {
// Builds the application and runs its event loop until the window is gone. Failures end the
// process with exit status 101.
void run(int argc, char** argv);
}
