// brask-one-app: the window (or, without a display, the browser mode) over the simulators.
#include "app_main.hpp"

int main(int argc, char** argv) { return velk::app::app_main(argc, argv); }
