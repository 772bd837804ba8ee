// The rules download against servers that misbehave on purpose, and through a loopback proxy.
#include "CQuelvar.h"
#include "RulesCipher.h"
#include "RulesTestSupport.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/evp.h>
#include <string>
#include <sys/socket.h>
#include <thread>

using namespace kelvane::test;
using namespace rulestest;
using namespace std::chrono_literals;

namespace {

const std::string kQuery = "projectid=KV-2026-001";

std::string Encrypted(const std::string& plain)
{
    const std::optional<std::string> encoded = EncryptRulesAnswer(plain);
    EXPECT_TRUE(encoded.has_value());
    return encoded.value_or("");
}

std::string Answer(const std::string& body, const std::string& status = "200 OK")
{
    return "HTTP/1.0 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A server that reads one request, keeps it for the test and sends a fixed answer.
class CAnsweringServer
{
public:
    explicit CAnsweringServer(std::string response)
        : answer(std::move(response))
        , server([this](const int socket) {
            const CRawRequest request = ReadRequest(socket);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                requests.push_back(request);
            }
            SendAll(socket, this->answer);
        })
    {
    }
    std::string Url(const std::string& path) const { return server.Url(path); }
    int Port() const { return server.Port(); }
    CRawRequest LastRequest()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return requests.empty() ? CRawRequest {} : requests.back();
    }

private:
    std::string answer;
    std::mutex mutex;
    std::vector<CRawRequest> requests;
    CRawServer server;
};

int Fetch(CQuelvar& handle, const std::string& url, const std::string& query = kQuery)
{
    EXPECT_EQ(handle.SetTargetUrl(url.c_str()), QUELVAR_OK);
    return handle.GetRules(query.data(), static_cast<int>(query.size()));
}

long VmPeakKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmPeak:", 0) == 0) {
            return std::atol(line.c_str() + 7);
        }
    }
    return 0;
}

class QuelvarExchange : public testing::Test
{
protected:
    const std::string document = MakeRulesDocument("Road works", 2, 1);
    CQuelvar handle;
};

TEST_F(QuelvarExchange, PostsTheRequestAsRulesServersExpectIt)
{
    CAnsweringServer server(Answer(Encrypted(document)));
    const std::string query("projectid=KV\0tail", 17);
    ASSERT_EQ(Fetch(handle, server.Url("/rules?site=1"), query), QUELVAR_OK);
    const CRawRequest request = server.LastRequest();
    EXPECT_EQ(request.head.substr(0, request.head.find("\r\n")), "POST /rules?site=1 HTTP/1.0");
    EXPECT_EQ(HeaderValue(request.head, "User-Agent"), "Rules File Download");
    EXPECT_EQ(HeaderValue(request.head, "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(HeaderValue(request.head, "Accept"), "");
    EXPECT_EQ(HeaderValue(request.head, "Authorization"), "");
    EXPECT_EQ(request.body, query);
    EXPECT_EQ(handle.RuleText(), document);
}

TEST_F(QuelvarExchange, HttpsUrlGoesOutAsPlainHttpToItsPort)
{
    CAnsweringServer server(Answer(Encrypted(document)));
    EXPECT_EQ(Fetch(handle, "https://user:secret@127.0.0.1:" + std::to_string(server.Port()) + "/rules"),
        QUELVAR_OK);
    EXPECT_EQ(HeaderValue(server.LastRequest().head, "Authorization"), "");
}

TEST_F(QuelvarExchange, StatusIsNotExamined)
{
    CAnsweringServer server(Answer(Encrypted(document), "500 Internal Server Error"));
    EXPECT_EQ(Fetch(handle, server.Url("/rules")), QUELVAR_OK);
}

TEST_F(QuelvarExchange, BodyWithoutContentLengthCountsAsEmpty)
{
    CAnsweringServer server("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + Encrypted(document));
    EXPECT_EQ(Fetch(handle, server.Url("/rules")), QUELVAR_EMPTY_BODY);
    EXPECT_EQ(handle.RuleText(), "");
}

TEST_F(QuelvarExchange, BodyIsReadOnlyUpToContentLength)
{
    const std::string encoded = Encrypted(document);
    CAnsweringServer server("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(encoded.size())
        + "\r\n\r\n" + encoded + "QUJDREVGR0hJSktM");
    EXPECT_EQ(Fetch(handle, server.Url("/rules")), QUELVAR_OK);
}

TEST_F(QuelvarExchange, BodyCutShortIsTakenAsItCame)
{
    const std::string encoded = Encrypted(document);
    CAnsweringServer server(
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(encoded.size() + 100) + "\r\n\r\n" + encoded);
    EXPECT_EQ(Fetch(handle, server.Url("/rules")), QUELVAR_OK);
}

TEST_F(QuelvarExchange, HugeAnnouncementIsRefusedWithoutAllocating)
{
    CAnsweringServer server("HTTP/1.0 200 OK\r\nContent-Length: 1073741824\r\n\r\nQUJD");
    const long peakBefore = VmPeakKiB();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Fetch(handle, server.Url("/rules")), QUELVAR_DOWNLOAD_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_LT(VmPeakKiB() - peakBefore, 256 * 1024) << "the announced gigabyte was allocated";
}

TEST_F(QuelvarExchange, BodyJustAboveTheCapIsRefusedAndOneAtTheCapIsRead)
{
    constexpr size_t kCap = size_t { 16 } << 20;
    CAnsweringServer above("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kCap + 1) + "\r\n\r\n");
    EXPECT_EQ(Fetch(handle, above.Url("/rules")), QUELVAR_DOWNLOAD_FAILED);
    // 16 MiB of Base64 zero digits: read whole, decoded to 12 MiB of zeros, which do not decrypt.
    CAnsweringServer at(Answer(std::string(kCap, 'A')));
    EXPECT_EQ(Fetch(handle, at.Url("/rules")), QUELVAR_DECRYPT_FINAL_FAILED);
    EXPECT_EQ(handle.RuleText().size(), kCap / 4 * 3);
}

TEST_F(QuelvarExchange, StalledServerFailsAfterTheReceiveTimeOut)
{
    CRawServer server([](const int socket) {
        ReadRequest(socket);
        SendAll(socket, "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nQUJD");
        std::this_thread::sleep_for(4s);
    });
    handle.SetReceiveTimeoutMs(1500);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Fetch(handle, server.Url("/rules")), QUELVAR_DOWNLOAD_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3800ms);
}

TEST_F(QuelvarExchange, SlowButSteadyServerIsWaitedFor)
{
    const std::string encoded = Encrypted(document);
    CRawServer server([&encoded](const int socket) {
        ReadRequest(socket);
        SendAll(socket, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(encoded.size()) + "\r\n\r\n");
        const size_t piece = encoded.size() / 6 + 1;
        for (size_t at = 0; at < encoded.size(); at += piece) {
            std::this_thread::sleep_for(400ms);
            SendAll(socket, encoded.substr(at, piece));
        }
    });
    handle.SetReceiveTimeoutMs(1500);
    EXPECT_EQ(Fetch(handle, server.Url("/rules")), QUELVAR_OK);
}

struct CBodyCase
{
    const char* name;
    std::string body;
    int code;
};

class QuelvarBody : public testing::TestWithParam<CBodyCase>
{
};

TEST_P(QuelvarBody, GivesItsCode)
{
    CAnsweringServer server(Answer(GetParam().body));
    CQuelvar handle;
    EXPECT_EQ(Fetch(handle, server.Url("/rules")), GetParam().code);
}

const std::string kRefusal = "bidRulesErrorOutTime";

INSTANTIATE_TEST_SUITE_P(Bodies, QuelvarBody,
    testing::Values(CBodyCase { "Refusal", Encrypted(kRefusal), QUELVAR_RULES_NOT_RELEASED },
        CBodyCase { "RefusalWithLineEnd", Encrypted(kRefusal + "\n"), QUELVAR_NO_RULE_ELEMENT },
        CBodyCase { "RefusalFollowedByZeroByte", Encrypted(kRefusal + std::string(1, '\0') + "x"),
            QUELVAR_RULES_NOT_RELEASED },
        CBodyCase { "Empty", "", QUELVAR_EMPTY_BODY },
        CBodyCase { "StartsWithZeroByte", std::string(1, '\0') + Encrypted(kRefusal), QUELVAR_EMPTY_BODY },
        CBodyCase { "NothingOfTheAlphabet", "<html>404</html>", QUELVAR_EMPTY_BODY },
        CBodyCase { "NotWholeBlocks", "QUJD", QUELVAR_DECRYPT_FINAL_FAILED },
        CBodyCase { "LineBreakAfter76Characters",
            [] {
                std::string encoded = Encrypted(MakeRulesDocument("Road works", 2, 1));
                return encoded.insert(76, "\r\n");
            }(),
            QUELVAR_DECRYPT_FINAL_FAILED }),
    [](const testing::TestParamInfo<CBodyCase>& testCase) { return std::string(testCase.param.name); });

TEST_F(QuelvarExchange, FailedDecryptionLeavesTheDecodedBytes)
{
    CAnsweringServer server(Answer("QUJDREVG"));
    EXPECT_EQ(Fetch(handle, server.Url("/rules")), QUELVAR_DECRYPT_FINAL_FAILED);
    EXPECT_EQ(handle.RuleText(), "ABCDEF");
}

TEST_F(QuelvarExchange, ProxyGetsTheAbsoluteUrlAndTheCredentials)
{
    CAnsweringServer proxy(Answer(Encrypted(document)));
    handle.SetProxy("127.0.0.1", std::to_string(proxy.Port()).c_str(), "alice", "s3cret:x");
    ASSERT_EQ(Fetch(handle, "http://rules.invalid:8080/rules"), QUELVAR_OK);
    const CRawRequest request = proxy.LastRequest();
    EXPECT_EQ(
        request.head.substr(0, request.head.find("\r\n")), "POST http://rules.invalid:8080/rules HTTP/1.0");
    const std::string credentials = "alice:s3cret:x";
    std::string encoded(credentials.size() * 2, '\0');
    encoded.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
        reinterpret_cast<const unsigned char*>(credentials.data()), static_cast<int>(credentials.size()))));
    EXPECT_EQ(HeaderValue(request.head, "Proxy-Authorization"), "Basic " + encoded);
    EXPECT_EQ(request.body, kQuery);
}

// Without a proxy of its own the download takes the environment's; loopback always goes direct,
// and a host that no_proxy names too (a host under .invalid cannot be reached direct).
TEST_F(QuelvarExchange, DirectRequestTakesTheEnvironmentsProxyExceptForLoopback)
{
    CAnsweringServer proxy(Answer(Encrypted(document)));
    CAnsweringServer server(Answer(Encrypted(document)));
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
    setenv("http_proxy", proxyUrl.c_str(), 1);
    setenv("no_proxy", "", 1);
    EXPECT_EQ(Fetch(handle, server.Url("/rules")), QUELVAR_OK);
    EXPECT_EQ(Fetch(handle, "http://rules.invalid:8080/rules"), QUELVAR_OK);
    const CRawRequest request = proxy.LastRequest();
    EXPECT_EQ(
        request.head.substr(0, request.head.find("\r\n")), "POST http://rules.invalid:8080/rules HTTP/1.0");
    setenv("no_proxy", "rules.invalid", 1);
    EXPECT_EQ(Fetch(handle, "http://rules.invalid:8080/rules"), QUELVAR_DOWNLOAD_FAILED);
    unsetenv("http_proxy");
    unsetenv("no_proxy");
}

// A server that trickles a byte a second never trips the receive time-out; the total limit ends it.
TEST_F(QuelvarExchange, TricklingServerIsCutOffByTheTotalLimit)
{
    CRawServer server([](int socket) {
        ReadRequest(socket);
        SendAll(socket, "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n");
        for (int i = 0; i < 100 && send(socket, "A", 1, MSG_NOSIGNAL) == 1; ++i)
            std::this_thread::sleep_for(300ms);
    });
    handle.SetReceiveTimeoutMs(1000);
    handle.SetTotalTimeoutMs(1500);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Fetch(handle, server.Url("/rules")), QUELVAR_DOWNLOAD_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

} // namespace
