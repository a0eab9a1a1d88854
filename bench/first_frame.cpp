// Starts a program and reports how long it takes until the screen shows the
// bird of the loading screen, and the peak resident memory of the program and
// its helper processes at that point.
//
//   first_frame <timeout-ms> -- program args...
// Prints: "<milliseconds> <kilobytes>" or exits 1 on time-out.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

// The bird's colour in the light scheme, #421d24.
bool is_mark(unsigned long pixel) {
  int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
  return std::abs(r - 0x42) < 12 && std::abs(g - 0x1d) < 12 && std::abs(b - 0x24) < 12;
}

long rss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The process and every descendant (the web view runs in helper processes).
long tree_rss_kb(int root) {
  std::set<int> tree{root};
  bool grew = true;
  while (grew) {
    grew = false;
    DIR* proc = opendir("/proc");
    while (dirent* e = readdir(proc)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0 || tree.count(pid)) continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      std::getline(in, stat);
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      int ppid;
      rest >> state >> ppid;
      if (tree.count(ppid)) {
        tree.insert(pid);
        grew = true;
      }
    }
    closedir(proc);
  }
  long total = 0;
  for (int pid : tree) total += rss_kb(pid);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: first_frame <timeout-ms> -- program args...\n");
    return 2;
  }
  const int timeout_ms = std::atoi(argv[1]);
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  Window root = DefaultRootWindow(display);
  XWindowAttributes attrs;
  XGetWindowAttributes(display, root, &attrs);

  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  int found_ms = -1;
  while (found_ms < 0) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (elapsed.count() > timeout_ms) break;
    // The bird sits at the centre of the window, which the window manager-less
    // X server places at the top-left corner: look at a band around it.
    XImage* image = XGetImage(display, root, 0, 0, std::min(attrs.width, 1400), std::min(attrs.height, 1000),
                              AllPlanes, ZPixmap);
    if (image) {
      for (int y = 300; y < 600 && found_ms < 0; y += 2)
        for (int x = 500; x < 800; x += 2)
          if (is_mark(XGetPixel(image, x, y))) {
            found_ms = static_cast<int>(elapsed.count());
            break;
          }
      XDestroyImage(image);
    }
    if (found_ms < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Let the page settle, then read the memory of the whole process tree.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  long kb = tree_rss_kb(child);
  kill(child, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  XCloseDisplay(display);
  if (found_ms < 0) return 1;
  std::printf("%d %ld\n", found_ms, kb);
  return 0;
}
