// The server configuration handlers, through one document that holds each
// case: elements before and after the product's "version", incomplete
// elements, and priority files with and without a digest in their name.
#include <cstring>

#include "GTest.h"
#include "Tessaril/URL/ServerConfig.h"

namespace {

const char kDocument[] = R"(<config>
  <server id="0" url="http://early.example/"/>
  <setting name="early" value="1"/>
  <threshold speed="1" red="2" yellow="3"/>
  <priorityfile product="Early" type="Data" url="http://p.example/0123456789abcdef0123456789ABCDEF.kvx"/>
  <version product="XYZ"/>
  <server id="9" url="http://other.example/"/>
  <version product="GAME"/>
  <server id="1" url="http://one.example/files"/>
  <server url="http://only-url.example/"/>
  <server id="2" url="http://two.example/" extra="ignored"/>
  <setting name="mode" value="a"/>
  <setting name="mode" value="b"/>
  <setting name="" value="nameless"/>
  <threshold speed="100" red="10" yellow="20" trial_red="5"/>
  <threshold speed="200" red="30" yellow="40"/>
  <threshold speed="300" red="50"/>
  <priorityfile product="Short" type="Name" url="http://p.example/short.bin"/>
  <priorityfile product="" type="Data" url="http://p.example/x.bin"/>
  <priorityfile product="Long" type="Host" url="http://a-very-long-host-name.example.com/f.bin"/>
</config>)";

TEST(ServerConfigTest, DocumentFillsTheStore) {
  const char code[4] = {'G', 'A', 'M', 'E'};
  ServerConfig store(code);
  ASSERT_TRUE(LoadServerConfig(kDocument, sizeof kDocument - 1, &store));

  // Servers before the matching version and a server with only a URL are left out.
  ASSERT_EQ(2u, store.GetServers().size());
  EXPECT_EQ("1", store.GetServers()[0].id);
  EXPECT_EQ("http://one.example/files/", store.GetServers()[0].url);
  EXPECT_EQ("2", store.GetServers()[1].id);
  EXPECT_EQ("http://two.example/", store.GetServers()[1].url);

  ASSERT_EQ(1u, store.GetSettings().size());
  EXPECT_EQ("b", store.GetSettings().at("mode"));

  // A missing trial_red takes the red value; one without yellow is left out.
  ASSERT_EQ(2u, store.GetThresholds().size());
  EXPECT_EQ(10, store.GetThresholds()[0].red);
  EXPECT_EQ(20, store.GetThresholds()[0].yellow);
  EXPECT_EQ(100, store.GetThresholds()[0].speed);
  EXPECT_EQ(5, store.GetThresholds()[0].trialRed);
  EXPECT_EQ(30, store.GetThresholds()[1].trialRed);

  // Priority files count in every state; only a digest name records a digest.
  EXPECT_EQ(3u, store.GetPriorityUrls().size());
  EXPECT_EQ("http://p.example/short.bin", store.GetPriorityUrls().at("shortname"));
  ASSERT_EQ(1u, store.GetPriorityDigests().size());
  EXPECT_EQ("0123456789abcdef0123456789ABCDEF", store.GetPriorityDigests().at("earlydata"));
}

TEST(ServerConfigTest, ProductTextAndKeys) {
  const char code[4] = {'A', 0, 'B', 0};
  ServerConfig store(code);
  EXPECT_EQ("AB", store.GetProductText());
  EXPECT_EQ(63u, ServerConfig::PriorityKey(std::string(40, 'P').c_str(), std::string(40, 'T').c_str()).size());
  EXPECT_EQ("abcdef", ServerConfig::PriorityKey("ABC", "Def"));
  EXPECT_STREQ("server", kServerConfigHandlers[0].element);
  EXPECT_STREQ("priorityfile", kServerConfigHandlers[4].element);
  EXPECT_FALSE(LoadServerConfig("<config><version", 16, &store));
}

}  // namespace
