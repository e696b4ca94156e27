// Argument checks at the C edge: a failed check answers a status, it never aborts.
#pragma once

#define PJ_ASSERT_RETURN(expr, retval) \
    do {                               \
        if (!(expr)) return retval;    \
    } while (0)

#define PJ_ASSERT_ON_FAIL(expr, exec_on_fail) \
    do {                                      \
        if (!(expr)) exec_on_fail;            \
    } while (0)
