#pragma once

namespace velk::app {
// The program: start-up, the front end's loop, shut-down. Returns the exit code.
int app_main(int argc, char** argv);
}  // namespace velk::app
