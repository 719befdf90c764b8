// A stand-in for the program in the tests of child processes: runs its
// arguments with runProcess on a thread of its own, as the scan workers and the
// trust checks do, and exits with the result.
//   process_parent PROGRAM [ARG...]
#include <string>
#include <thread>
#include <vector>

#include "util/process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::vector<std::string> args(argv + 1, argv + argc);
  int result = 0;
  std::thread worker([&] { result = bridge::runProcess(args, 600000, {}); });
  worker.join();
  return result < 0 ? 100 - result : result;
}
