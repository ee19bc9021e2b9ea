// Runs the web-view scripts, exactly as embedded, in node (a real JavaScript engine).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "context/app_context.h"

namespace pellora {
namespace {

TEST(GlobalApiScripts, BehaveInAJavaScriptEngine) {
  // PELLORA_NODE comes from the build; an empty value or one containing "NOTFOUND" means node was
  // not found, and the test is skipped.
  const std::string node = PELLORA_NODE;
  if (node.empty() || node.find("NOTFOUND") != std::string::npos) {
    GTEST_SKIP() << "node is not installed";
  }
  namespace fs = std::filesystem;
  // The test seed and a stack address make the directory name unique.
  fs::path dir = fs::temp_directory_path() /
                 ("pellora-scripts-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                  "-" + std::to_string(reinterpret_cast<std::uintptr_t>(&dir)));
  fs::create_directories(dir);
  const auto& scripts = global_api_scripts();
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    // Scripts are written as 0.js, 1.js and so on, in embedded order, for the harness to load from
    // the directory.
    std::ofstream(dir / (std::to_string(i) + ".js"), std::ios::binary) << scripts[i];
  }
  // stderr is merged into the pipe, so node's messages appear in the failure output.
  const std::string command = "'" + node + "' '" + PELLORA_SCRIPTS_HARNESS + "' '" + dir.string() +
                              "' 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  int status = pclose(pipe);
  fs::remove_all(dir);
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace pellora
