#include <pj/errno.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

TEST(Errno, TextsOfLibraryCodes) {
    struct Case {
        pj_status_t status;
        const char *text;
    } cases[] = {
        {PJ_SUCCESS, "Success"},
        {70004, "Invalid argument (PJ_EINVAL)"},
        {70007, "Not enough memory (PJ_ENOMEM)"},
        {70024, "ICE RTP component RX timeout (PJ_RTP_COMP_TIMEOUT)"},
        {70028, "Reice media stream because of timeout (PJ_REICE_STREAM)"},
        {70027, "Unknown error 70027"},
        {-5, "Unknown error -5"},
    };
    for (const Case &c : cases) EXPECT_EQ(pj::errorText(c.status), c.text) << c.status;
}

TEST(Errno, OsErrorsMapIntoTheirRange) {
    EXPECT_EQ(PJ_STATUS_FROM_OS(0), PJ_SUCCESS);
    EXPECT_EQ(PJ_STATUS_FROM_OS(ECONNREFUSED), 120000 + ECONNREFUSED);
    EXPECT_EQ(PJ_STATUS_TO_OS(PJ_STATUS_FROM_OS(ECONNREFUSED)), ECONNREFUSED);
    EXPECT_EQ(pj::errorText(PJ_STATUS_FROM_OS(ECONNREFUSED)), std::strerror(ECONNREFUSED));
    errno = 0;
    EXPECT_EQ(pj_get_os_error(), PJ_EUNKNOWN);
}

TEST(Errno, TextIsCutToTheCallersBuffer) {
    char buf[8];
    pj_str_t s = pj_strerror(PJ_EINVAL, buf, sizeof(buf));
    EXPECT_EQ(s.slen, 7);
    EXPECT_STREQ(buf, "Invalid");
    EXPECT_EQ(pj_strerror(PJ_EINVAL, nullptr, 0).slen, 0);
}

namespace {
pj_str_t testRangeText(pj_status_t status, char *buf, pj_size_t size) {
    int n = std::snprintf(buf, size, "test range %d", status - 990000);
    return pj_str_t{buf, n};
}
}  // namespace

TEST(Errno, ModulesRegisterTheirRanges) {
    EXPECT_EQ(pj_register_strerror(990000, 100, &testRangeText), PJ_SUCCESS);
    EXPECT_EQ(pj_register_strerror(990000, 100, &testRangeText), PJ_SUCCESS);  // idempotent
    EXPECT_EQ(pj_register_strerror(990050, 100, &testRangeText), PJ_EEXISTS);  // overlaps
    EXPECT_EQ(pj_register_strerror(100, 10, &testRangeText), PJ_EINVAL);      // library space
    EXPECT_EQ(pj::errorText(990007), "test range 7");
}
