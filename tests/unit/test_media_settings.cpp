// media_settings_from: the texts of TAVRI_THUMB_TIMEOUT_MS and
// TAVRI_THUMB_MEMORY_MB as the program's start reads them, and a MediaTools
// made with the settings they give.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/media_tools.h"

using namespace tavri;

namespace {

TEST(MediaSettings, TextsOfTheEnvironmentGiveTheSettings) {
  const std::string memory_warning = "TAVRI_THUMB_MEMORY_MB is no number of MiB of at least 16: ";
  struct Case {
    const char* timeout;
    const char* memory;
    long want_timeout_ms;
    long want_memory_mb;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, 0, 0, ""},
      {"2000", "512", 2000, 512, ""},
      {"1", "16", 1, 16, ""},
      // A time limit that is no positive number is left without a word.
      {"0", nullptr, 0, 0, ""},
      {"-5", nullptr, 0, 0, ""},
      {"20s", nullptr, 0, 0, ""},
      {"", nullptr, 0, 0, ""},
      // A budget that is no number of at least 16 MiB is named in a warning.
      {nullptr, "15", 0, 0, memory_warning + "15"},
      {nullptr, "1G", 0, 0, memory_warning + "1G"},
      {nullptr, "", 0, 0, memory_warning},
      {nullptr, "64\n", 0, 0, memory_warning + "64\\x0a"},
      {"3000", "abc", 3000, 0, memory_warning + "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.timeout ? c.timeout : "(unset)") + " / " + (c.memory ? c.memory : "(unset)"));
    std::string warnings;
    media::MediaSettings s = media::media_settings_from(c.timeout, c.memory, &warnings);
    EXPECT_EQ(s.job_timeout_ms, c.want_timeout_ms);
    EXPECT_EQ(s.helper_memory_mb, c.want_memory_mb);
    EXPECT_EQ(warnings, c.warning);
    // No place for warnings is no fault.
    media::MediaSettings quiet = media::media_settings_from(c.timeout, c.memory, nullptr);
    EXPECT_EQ(quiet.job_timeout_ms, c.want_timeout_ms);
    EXPECT_EQ(quiet.helper_memory_mb, c.want_memory_mb);
  }
}

TEST(MediaSettings, AMediaToolsTakesItsSettingsAndTheDefaultsForTheRest) {
  struct Case {
    media::MediaSettings settings;
    long timeout_ms;
    long memory_mb;
  };
  const std::vector<Case> cases = {
      {{}, 60000, 0},
      {{2000, 512}, 2000, 512},
      {{-1, -1}, 60000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.job_timeout_ms);
    media::MediaTools tools(c.settings);
    EXPECT_EQ(tools.job_timeout_ms(), c.timeout_ms);
    EXPECT_EQ(tools.helper_memory_mb(), c.memory_mb);
    EXPECT_EQ(tools.helper_pid(), -1) << "a helper was started before any job";
    tools.set_job_timeout_ms(0);
    EXPECT_EQ(tools.job_timeout_ms(), 60000);
  }
}

}  // namespace
