// Reading the inventory's largest sources grows in proportion to their size:
// /proc/cpuinfo with many processors and /proc/partitions with many lines,
// each against a fixture tree built once per size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "system/gatherers.h"

namespace {

namespace fs = std::filesystem;

class FixtureTree {
 public:
  FixtureTree() {
    std::string tmpl = (fs::temp_directory_path() / "kelvora-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~FixtureTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const std::string& Root() const { return root_; }
  void Write(const std::string& rel, const std::string& content) const {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  std::string root_;
};

// One processor's block as an x86-64 kernel prints it.
std::string cpuBlock(int n) {
  return "processor\t: " + std::to_string(n) +
         "\n"
         "vendor_id\t: GenuineIntel\n"
         "cpu family\t: 6\n"
         "model\t\t: 140\n"
         "model name\t: 11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz\n"
         "stepping\t: 1\n"
         "microcode\t: 0xb4\n"
         "cpu MHz\t\t: 2803.200\n"
         "cache size\t: 12288 KB\n"
         "physical id\t: 0\n"
         "siblings\t: 8\n"
         "core id\t\t: " +
         std::to_string(n / 2) +
         "\n"
         "cpu cores\t: 4\n"
         "fpu\t\t: yes\n"
         "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush dts acpi mmx "
         "fxsr sse sse2 ss ht tm pbe syscall nx pdpe1gb rdtscp lm constant_tsc art arch_perfmon pebs bts rep_good "
         "nopl xtopology nonstop_tsc cpuid aperfmperf tsc_known_freq pni pclmulqdq dtes64 monitor ds_cpl vmx est "
         "tm2 ssse3 sdbg fma cx16 xtpr pdcm pcid sse4_1 sse4_2 x2apic movbe popcnt aes xsave avx f16c rdrand\n"
         "bogomips\t: 5606.40\n"
         "clflush size\t: 64\n"
         "address sizes\t: 39 bits physical, 48 bits virtual\n"
         "\n";
}

void BM_GatherCPUInfo(benchmark::State& state) {
  const int processors = static_cast<int>(state.range(0));
  FixtureTree tree;
  std::string cpuinfo;
  for (int i = 0; i < processors; ++i) cpuinfo += cpuBlock(i);
  tree.Write("proc/cpuinfo", cpuinfo);
  tree.Write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "4700000\n");

  for (auto _ : state) {
    auto cpu = kelvora::system::gatherCPUInfo(tree.Root());
    if (!cpu || cpu->Cores != processors) state.SkipWithError("wrong processor count");
    benchmark::DoNotOptimize(cpu);
  }
  state.SetComplexityN(processors);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(cpuinfo.size()));
}
BENCHMARK(BM_GatherCPUInfo)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096)->Complexity(benchmark::oN);

// Disks with three partitions each, every one known to /sys as the kernel
// shows it: an entry in /sys/class/block, a "partition" file for partitions,
// and queue/rotational and device/model for the disks.
void BM_GatherStorageInfo(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  FixtureTree tree;
  std::string partitions = "major minor  #blocks  name\n\n";
  int disks = 0;
  for (int i = 0; i < lines; ++i) {
    const int disk = i / 4;
    const int part = i % 4;
    std::string name = "vd" + std::to_string(disk) + "x";
    if (part != 0) name += std::to_string(part);
    partitions += " 252 " + std::to_string(i) + "  500107608 " + name + "\n";
    if (part == 0) {
      ++disks;
      tree.Write("sys/class/block/" + name + "/dev", "252:0\n");
      tree.Write("sys/block/" + name + "/queue/rotational", "0\n");
      tree.Write("sys/block/" + name + "/device/model", "QEMU HARDDISK   \n");
    } else {
      tree.Write("sys/class/block/" + name + "/partition", std::to_string(part) + "\n");
    }
  }
  tree.Write("proc/partitions", partitions);

  for (auto _ : state) {
    auto devices = kelvora::system::gatherStorageInfo(tree.Root());
    if (static_cast<int>(devices.size()) != disks) state.SkipWithError("wrong device count");
    benchmark::DoNotOptimize(devices);
  }
  state.SetComplexityN(lines);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * lines);
}
BENCHMARK(BM_GatherStorageInfo)->Arg(1000)->Arg(3000)->Arg(10000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
