#include "platform/UrlRedact.h"

#include <gtest/gtest.h>

TEST(UrlRedact, NoPartOfAnUnencodedPasswordIsShown) {
    for (const auto& [url, shown] : {std::pair{"m:pw@host/t", "***@host/t"},
                                     {"HTTPS://m:p#w@host/", "HTTPS://***@host/"},
                                     {"http://m:p/w@x@h:80/?q", "http://***@h:80/?q"},
                                     {"m:p/w@host/path?x=a@b", "***@b"},
                                     {"http://host/?x=1", "http://host/?x=1"}})
        EXPECT_EQ(platform::RedactUrlCredentials(url).toStdString(), shown) << url;
}
