// Zip extraction of many items of one name, side by side in interleaved rounds (qzbench::Compare
// prints every round and the min and median ratio):
//
//   GetFilesFromZip, 8,000 items named a.txt vs 4,000 of them   (linear time)   goal: at most 2.3
//
//   nice build/bench/bench/zip_bench [--rounds N]
#include <unistd.h>

#include <filesystem>
#include <string>

#include "BenchSupport.h"
#include "CodePage.h"
#include "StringList.h"
#include "qzFiles.h"

namespace {

// An archive of `count` small deflated items all named "a.txt", written by Python's zipfile.
void SameNameArchive(const std::string& path, int count) {
  qzbench::Shell("python3 -W ignore -c \"import sys,zipfile\nwith zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
                 "  for i in range(int(sys.argv[2])): z.writestr('a.txt', 'item %d' % i)\" '" +
                 path + "' " + std::to_string(count));
}

double Extract(const std::string& zip, const std::string& out, int count) {
  std::filesystem::remove_all(out);
  return qzbench::Time([&] {
    TStringList list;
    if (!TqzFiles::GetFilesFromZip(platform::Utf8ToWide(zip), platform::Utf8ToWide(out), list) || list.Count() != count)
      std::abort();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = qzbench::IntOption(argc, argv, "--rounds", 7);
  const std::string dir = std::filesystem::temp_directory_path() / ("qzzip-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  SameNameArchive(dir + "/n.zip", 4000);
  SameNameArchive(dir + "/2n.zip", 8000);
  // One warming round of each side before the measured ones.
  Extract(dir + "/2n.zip", dir + "/out2n", 8000);
  Extract(dir + "/n.zip", dir + "/outn", 4000);
  qzbench::Compare("GetFilesFromZip, 8,000 items of one name vs 4,000 (linear time)", rounds,
                   [&] { return Extract(dir + "/2n.zip", dir + "/out2n", 8000); },
                   [&] { return Extract(dir + "/n.zip", dir + "/outn", 4000); }, 2.3);
  std::filesystem::remove_all(dir);
  return 0;
}
