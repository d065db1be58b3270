#include "thread_sleeps.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tarn::testing {

std::function<bool()> sleep_probe() {
  pid_t tid = ::gettid();
  return [tid] {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
  };
}

}  // namespace tarn::testing
