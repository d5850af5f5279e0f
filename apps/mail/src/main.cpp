// vemo-mail: hands the mail client's launch descriptor to the toolkit's launcher, which opens the
// window (or runs headless), builds the live application or a preview scenario and drives it.
#include "app/app_launch.hpp"

int main(int argc, char** argv) { return vemo::ui::launch::run_or_exit(vemo::mail::make_launch_descriptor(), argc, argv); }
