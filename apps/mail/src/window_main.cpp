// vemo-mail-window: the mail client's window. `vemo-mail` starts it (by exec) once it found that
// no window runs in the session or that the start asks for a preview or a headless run. It hands
// the client's launch descriptor to the toolkit's launcher, which opens the window (or runs
// headless), builds the live application or a preview scenario and drives it; mailto: links on the
// command line open the composer.
#include <sys/prctl.h>

#include <string>
#include <vector>

#include "app/app_launch.hpp"
#include "publish/mailto.hpp"
#include "ui/launch.hpp"

int main(int argc, char** argv) {
  // The window holds the user's passwords and mail: no other process of the user (an HTML renderer
  // above all) may read its memory or attach to it.
  ::prctl(PR_SET_DUMPABLE, 0);
  // Links are the window's; the launcher sees only its own options.
  std::vector<std::string> links;
  std::vector<char*> launcher_args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (vemo::mail::is_mailto(argv[i])) links.emplace_back(argv[i]);
    else launcher_args.push_back(argv[i]);
  }
  launcher_args.push_back(nullptr);
  return vemo::ui::launch::run_or_exit(vemo::mail::make_launch_descriptor(std::move(links)),
                                       static_cast<int>(launcher_args.size()) - 1, launcher_args.data());
}
