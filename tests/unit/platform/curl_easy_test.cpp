// libcurl behind platform/curl_easy: opened by the first transfer, not with the
// program, and refusing option values of the wrong type (the calls go
// through a loaded function pointer, past curl's own type checks).
#include "platform/curl_easy.h"

#include <gtest/gtest.h>

#include "support/mapped_library.h"

namespace qdx::platform {
namespace {

size_t no_write(char*, size_t, size_t, void*) { return 0; }

// Runs first in this binary, before anything here has made a handle.
TEST(CurlEasy, LibcurlIsOpenedByTheFirstHandleNotWithTheProgram) {
  EXPECT_FALSE(test::library_mapped("libcurl.so"));
  char errbuf[CURL_ERROR_SIZE];
  CurlHandle h = make_curl_handle({}, errbuf);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(test::library_mapped("libcurl.so"));
}

TEST(CurlEasy, OptionValuesOfTheWrongKindAreRefused) {
  char errbuf[CURL_ERROR_SIZE];
  CurlHandle handle = make_curl_handle({}, errbuf);
  ASSERT_NE(handle, nullptr);
  CURL* h = handle.get();
  const curl_off_t size = 5;
  struct Row {
    const char* name;
    CURLcode got;
    CURLcode want;
  } rows[] = {
      {"number for a number", curl::set(h, CURLOPT_TIMEOUT_MS, 1000L), CURLE_OK},
      {"size for a large size", curl::set(h, CURLOPT_POSTFIELDSIZE_LARGE, size), CURLE_OK},
      {"text for a text", curl::set(h, CURLOPT_URL, "https://127.0.0.1/"), CURLE_OK},
      {"callback for a callback", curl::set(h, CURLOPT_WRITEFUNCTION, &no_write), CURLE_OK},
      {"number for a text", curl::set(h, CURLOPT_URL, 1L), CURLE_BAD_FUNCTION_ARGUMENT},
      {"text for a number", curl::set(h, CURLOPT_TIMEOUT_MS, "1000"), CURLE_BAD_FUNCTION_ARGUMENT},
      {"number for a callback", curl::set(h, CURLOPT_WRITEFUNCTION, 1L), CURLE_BAD_FUNCTION_ARGUMENT},
      {"callback for a text", curl::set(h, CURLOPT_URL, &no_write), CURLE_BAD_FUNCTION_ARGUMENT},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;

  long code = -1;
  char* text = nullptr;
  curl_slist* list = nullptr;
  EXPECT_EQ(curl::info(h, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(curl::info(h, CURLINFO_EFFECTIVE_URL, &text), CURLE_OK);
  EXPECT_EQ(curl::info(h, CURLINFO_RESPONSE_CODE, &text), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl::info(h, CURLINFO_EFFECTIVE_URL, &code), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl::info(h, CURLINFO_COOKIELIST, &code), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl::info(h, CURLINFO_COOKIELIST, &list), CURLE_OK);
  curl::list_free(list);

  CURLSH* share = curl::share_new();
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(curl::share_set(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE), CURLSHE_OK);
  EXPECT_EQ(curl::share_set(share, CURLSHOPT_USERDATA, CURL_LOCK_DATA_COOKIE), CURLSHE_BAD_OPTION);
  EXPECT_EQ(curl::share_set(share, CURLSHOPT_SHARE, static_cast<const void*>(share)), CURLSHE_BAD_OPTION);
  curl::share_free(share);
}

}  // namespace
}  // namespace qdx::platform
