// The executable's entry: everything happens in run(), once the web engine's helpers are to be
// given their memory settings.
#include "app/run.hpp"
#include "platform/web_engine_memory.hpp"

int main(int argc, char** argv) {
    corvane::use_lean_web_engine_settings(argv);
    corvane::run(argc, argv);
    return 0;
}
