#include "base/test/thread_names.h"

#include <dirent.h>

#include <fstream>

namespace base {
namespace test {

std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line)) names.insert(line);
  }
  closedir(dir);
  return names;
}

}  // namespace test
}  // namespace base
