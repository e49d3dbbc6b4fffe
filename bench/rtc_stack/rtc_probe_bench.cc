// Runs probe_bench.py inside the test network with this build's rtc-probe: connect time,
// echo throughput and memory, ours against aiortc and pion in the same run.
#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
  const std::string root = QC_SOURCE_DIR;
  const std::string run = root + "/scripts/netns/run";
  const std::string script = root + "/bench/rtc_stack/probe_bench.py";
  const char* argv[] = {run.c_str(),  "/usr/bin/python3", script.c_str(), "--probe",
                        QC_RTC_PROBE, "--pion-dir",       QC_PION_DIR,    nullptr};
  std::fflush(stdout);
  execv(argv[0], const_cast<char* const*>(argv));
  std::perror("execv");
  return 1;
}
