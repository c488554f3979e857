// Programs people run from skills, each run by hand and then confined (in
// the run's own namespaces and without them, each on this kernel and on a
// pretended oldest Landlock), with the same result each time. A program
// that is not installed here is passed over with a note; scripts/
// install-deps.sh installs none of them for this test alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"
#include "sandbox/confinement.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kSafetyTimeout = std::chrono::milliseconds(120000);

struct Program {
  const char* name;
  std::vector<const char*> needs;  // files that must exist
  std::string script;              // run by /bin/sh in a new folder
};

// Each script prints what shows the program did its work; its own
// settings under /etc decide part of it (ImageMagick's policy refuses PDF
// output on Debian, by hand as confined).
const std::vector<Program>& programs() {
  static const std::vector<Program> all = {
      {"matplotlib", {"/usr/bin/python3", "/usr/lib/python3/dist-packages/matplotlib"},
       "python3 -c \"import matplotlib; matplotlib.use('Agg'); import matplotlib.pyplot as p; p.plot([1, 2]); "
       "p.savefig('a.png'); print(open('a.png', 'rb').read(8) == b'\\x89PNG\\r\\n\\x1a\\n')\""},
      {"java", {"/usr/bin/java", "/usr/bin/javac"},
       "printf 'public class Hello { public static void main(String[] a) { System.out.println(\"hello \" + "
       "java.security.Security.getProperty(\"securerandom.source\")); } }' > Hello.java && java Hello.java"},
      {"R", {"/usr/bin/Rscript"}, "Rscript -e 'cat(sum(1:10), format(as.Date(\"2024-01-31\") + 1), \"\\n\")'"},
      {"pdflatex", {"/usr/bin/pdflatex"},
       "printf '\\\\documentclass{article}\\\\begin{document}Hi\\\\end{document}\\n' > d.tex && "
       "pdflatex -interaction=nonstopmode d.tex > /dev/null && head -c 4 d.pdf"},
      {"ImageMagick", {"/usr/bin/convert", "/usr/bin/identify"},
       "/usr/bin/convert -size 8x8 xc:red a.png && /usr/bin/identify -format '%w %h\\n' a.png && "
       "{ /usr/bin/convert a.png a.pdf 2>/dev/null; echo \"pdf $?\"; }"},
      {"ffmpeg", {"/usr/bin/ffmpeg"},
       "ffmpeg -nostdin -loglevel error -f lavfi -i color=c=red:s=16x16:d=0.2 -frames:v 2 a.mp4 && test -s a.mp4 && "
       "echo made"},
      {"ghostscript", {"/usr/bin/gs"}, "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=nullpage -c '(ok\\n) print quit'"},
      {"pandoc", {"/usr/bin/pandoc"}, "echo '# Hi' | pandoc"},
  };
  return all;
}

struct Outcome {
  bool ran = false;
  int code = -1;
  std::string out;
  std::string err;
};

// The command that runs `script` in a new folder under `root`, its home
// and temporary folder too; confined when `confine`, under the settings in
// force now.
Result<process::Command> command_for(const fs::path& root, const std::string& script, bool confine) {
  static int count = 0;
  const fs::path folder = root / std::to_string(++count);
  fs::create_directories(folder);
  process::Command command({"/bin/sh", "-c", script});
  command.cwd = folder;
  command.env = {{"HOME", folder.string()}, {"TMPDIR", folder.string()}, {"PATH", "/usr/bin:/bin"}};
  if (confine) {
    confinement::Rules rules;
    rules.writable = {folder};
    command.confinement = std::make_shared<const confinement::Ruleset>(TRY(confinement::Ruleset::create(rules)));
  }
  return command;
}

Outcome run(const Result<process::Command>& command) {
  if (!command.ok()) return {false, -1, "", command.error()};
  process::RunOptions options;
  options.timeout = kSafetyTimeout;
  auto output = process::run(*command, options);
  if (!output.ok()) return {false, -1, "", output.error()};
  return {true, output->status.code.value_or(-1), output->stdout_bytes, output->stderr_bytes};
}

TEST(RealPrograms, RunConfinedAsTheyRunByHand) {
  if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
  const fs::path root = support::make_dir_outside_tmp("real-programs");
  struct Setting {
    const char* what;
    bool namespaces;
    int abi;
  };
  std::vector<Setting> settings = {{"without namespaces", false, -1}, {"without namespaces, Landlock ABI 1", false, 1}};
  if (confinement::namespaces_available()) {
    settings.push_back({"in namespaces", true, -1});
    settings.push_back({"in namespaces, Landlock ABI 1", true, 1});
  }
  size_t tried = 0;
  for (const Program& program : programs()) {
    bool present = true;
    for (const char* file : program.needs) present = present && fs::exists(file);
    if (!present) {
      std::cout << "[ NOTE     ] " << program.name << " is not installed here: not tried\n";
      continue;
    }
    const Outcome by_hand = run(command_for(root, program.script, false));
    ASSERT_TRUE(by_hand.ran) << program.name << ": " << by_hand.err;
    if (by_hand.code != 0) {
      std::cout << "[ NOTE     ] " << program.name << " fails by hand here: not tried (" << by_hand.err << ")\n";
      continue;
    }
    ++tried;
    // The rules are made one setting at a time; the runs go side by side.
    std::vector<std::future<Outcome>> runs;
    for (const Setting& setting : settings) {
      confinement::set_namespaces_for_testing(setting.namespaces ? std::nullopt : std::optional<bool>(false));
      confinement::set_abi_for_testing(setting.abi);
      runs.push_back(std::async(std::launch::async, [command = command_for(root, program.script, true)] {
        return run(command);
      }));
    }
    confinement::set_namespaces_for_testing(std::nullopt);
    confinement::set_abi_for_testing(-1);
    for (size_t i = 0; i < settings.size(); ++i) {
      const Outcome confined = runs[i].get();
      const char* what = settings[i].what;
      EXPECT_TRUE(confined.ran) << program.name << " " << what << ": " << confined.err;
      EXPECT_EQ(confined.code, by_hand.code) << program.name << " " << what << ": " << confined.err;
      EXPECT_EQ(confined.out, by_hand.out) << program.name << " " << what << ": " << confined.err;
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (tried == 0) GTEST_SKIP() << "none of the programs is installed here";
}

}  // namespace
