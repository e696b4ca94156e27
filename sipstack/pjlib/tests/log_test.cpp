/*
 * Checks the logger by putting a capturing function in place of its output, so that emitted lines
 * can be read back with their level. Level, decoration and output function are global and outlive
 * a test, so the fixture saves the first two before a test and restores them afterwards.
 */
#include <pj/log.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::pair<int, std::string>> gLines;
void capture(int level, const char *data, int len) { gLines.emplace_back(level, std::string(data, len)); }

class Log : public ::testing::Test {
protected:
    void SetUp() override {
        gLines.clear();
        savedLevel = pj_log_get_level();
        savedDecor = pj_log_get_decor();
        pj_log_set_log_func(&capture);
    }
    void TearDown() override {
        pj_log_set_log_func(nullptr);
        pj_log_set_level(savedLevel);
        pj_log_set_decor(savedDecor);
    }
    int savedLevel = 0;
    unsigned savedDecor = 0;
};

}  // namespace

TEST_F(Log, LevelFiltersLines) {
    pj_log_set_decor(0);
    pj_log_set_level(3);
    PJ_LOG(3, ("sender", "shown %d", 3));
    PJ_LOG(4, ("sender", "hidden %d", 4));
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_EQ(gLines[0].first, 3);
    EXPECT_EQ(gLines[0].second, "shown 3");
}

TEST_F(Log, DecorationAddsSenderIndentAndNewline) {
    pj_log_set_level(6);
    pj_log_set_decor(PJ_LOG_HAS_SENDER | PJ_LOG_HAS_NEWLINE | PJ_LOG_HAS_INDENT | PJ_LOG_HAS_LEVEL_TEXT);
    pj_log_push_indent();
    PJ_LOG(1, ("tsx0x1", "Timeout"));
    pj_log_pop_indent();
    // The second pop has no push to match; if it drove the indent below zero, the "Back" line
    // would not come out with its plain single space.
    pj_log_pop_indent();  // more pops than pushes stay at zero
    PJ_LOG(4, ("tsx0x1", "Back"));
    ASSERT_EQ(gLines.size(), 2u);
    // "tsx0x1" has six characters, hence the width less 6. After the padding comes one separating
    // space, and the single push adds a second one before "Timeout".
    std::string padded = "tsx0x1" + std::string(PJ_LOG_SENDER_WIDTH - 6, ' ');
    EXPECT_EQ(gLines[0].second, "ERROR: " + padded + "  Timeout\n");
    EXPECT_EQ(gLines[1].second, "DEBUG: " + padded + " Back\n");
}

TEST_F(Log, LongTextIsCutNotOverrun) {
    pj_log_set_level(6);
    pj_log_set_decor(PJ_LOG_HAS_NEWLINE);
    std::string big(PJ_LOG_MAX_SIZE * 2, 'x');
    PJ_LOG(2, ("s", "%s", big.c_str()));
    ASSERT_EQ(gLines.size(), 1u);
    // The text is cut to PJ_LOG_MAX_SIZE characters and the newline is added after the cut, which
    // gives the one more.
    EXPECT_EQ(gLines[0].second.size(), static_cast<std::size_t>(PJ_LOG_MAX_SIZE) + 1);
    EXPECT_EQ(gLines[0].second.back(), '\n');
}
