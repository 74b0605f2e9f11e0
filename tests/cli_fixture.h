#pragma once

// The built `tarsek`, run on a copy of the demo host, as the command-line tests drive it.

#include <gtest/gtest.h>

#include <string>

#include "platform/time_zone.h"
#include "tests/support/test_support.h"

namespace tarsek::testing {

inline std::string cli() {
  return TARSEK_CLI;
}

// The command that starts tarsek with its zone pinned to the tests' zone through the setting,
// whatever the machine's zone and TZ are.
inline std::string pinnedCli() {
  return std::string(platform::kTimeZoneSettingVariable) + "=" + testing::kTestTimeZone + " " +
         shellQuote(cli());
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run("cp -a " + shellQuote(TARSEK_DEMO_HOST) + " " + shellQuote(host_)).exitCode, 0);
  }

  // Runs tarsek on the test's host in the tests' zone, with `arguments` as the shell words
  // after the host.
  testing::CommandResult tarsek(const std::string& arguments) {
    return run(pinnedCli() + " --host " + shellQuote(host_) + " " + arguments);
  }

  // The ID from "Created backup <ID>" or a JSON object's "backupID".
  static std::string idIn(const std::string& output) {
    for (const std::string marker : {"Created backup ", "\"backupID\": \""}) {
      if (const size_t at = output.find(marker); at != std::string::npos) {
        return output.substr(at + marker.size(), 36);
      }
    }
    ADD_FAILURE() << "no backup ID in: " << output;
    return "<none>";
  }

  std::string makeBackup(const std::string& name) {
    const testing::CommandResult made = tarsek("backup " + shellQuote(name));
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return idIn(made.out);
  }

  std::string data(const std::string& relative) const { return host_ + "/Data/" + relative; }
  std::string documents(const std::string& relative = {}) const {
    return data("Documents") + (relative.empty() ? "" : "/" + relative);
  }
  std::string pristine(const std::string& relative) const {
    return std::string(TARSEK_DEMO_HOST) + "/Data/" + relative;
  }

  testing::TempDir dir_;
  const std::string host_ = dir_ / "host";
};

}  // namespace tarsek::testing
