// A fresh folder per test below TEST_TMPDIR, also made the process's temporary directory so
// that temporary files and trees land inside it; removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = std::getenv("TEST_TMPDIR");
    std::string base = std::string(root != nullptr ? root : "/tmp/") + "scratch-XXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    dir_ = base + "/";
    const char* tmp = std::getenv("TMPDIR");
    hadTmp_ = tmp != nullptr;
    if (hadTmp_) oldTmp_ = tmp;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp_) {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string At(const std::string& relative) const { return dir_ + relative; }
  void Write(const std::string& relative, const std::string& content) const {
    std::ofstream(At(relative), std::ios::binary) << content;
  }
  void MakeDir(const std::string& relative) const { std::filesystem::create_directories(At(relative)); }
  bool Present(const std::string& relative) const {
    return std::filesystem::exists(std::filesystem::symlink_status(At(relative)));
  }

  std::string dir_;  // ends with '/'

 private:
  bool hadTmp_ = false;
  std::string oldTmp_;
};
