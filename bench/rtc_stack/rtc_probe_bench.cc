// Runs probe_bench.py inside the test network with this build's rtc-probe: connect time,
// echo throughput, CPU per GiB and memory, ours against aiortc and pion in the same run.
// Further arguments go to the script (--baseline PATH: an earlier rtc-probe to compare).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::string root = QC_SOURCE_DIR;
  const std::string run = root + "/scripts/netns/run";
  const std::string script = root + "/bench/rtc_stack/probe_bench.py";
  std::vector<const char*> args = {run.c_str(),  "/usr/bin/python3", script.c_str(), "--probe",
                                   QC_RTC_PROBE, "--pion-dir",       QC_PION_DIR};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::fflush(stdout);
  execv(args[0], const_cast<char* const*>(args.data()));
  std::perror("execv");
  return 1;
}
