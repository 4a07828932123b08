// The streaming manifest: the path registry, the items' text byte for byte,
// the reader (round trip and a table of damaged manifests), server picks by
// time slot and weight, retry limits and deactivation on URL boundaries, and
// the folder listings.
#include <cstdlib>
#include <string>
#include <vector>

#include "GTest.h"
#include "TestThread.h"
#include "Tessaril/Streaming/Manifest.h"
#include "Tessaril/Streaming/Queue.h"
#include "Tessaril/Streaming/ServerList.h"

namespace {

using namespace Tessaril::Streaming;
using namespace Tessaril::Streaming::Manifests;
namespace Time = Tessaril::Time;

// The buffer starts full of 'x', so the returned string ends exactly where Write put its
// terminator. An item that writes nothing must still store a NUL in the first byte to compare
// equal to "". Text longer than `size` is cut, so the default has to hold a whole item.
std::string Written(const ManifestItem& item, size_t size = 4096) {
  std::vector<char> out(size, 'x');
  item.Write(out.data(), out.size());
  return std::string(out.data());
}

// Gives a time of day in nanoseconds since midnight. A text that does not parse is reported with
// the text itself, and the test goes on.
Time::Timestamp At(const char* text) {
  Time::Timestamp t = -1;
  EXPECT_TRUE(ParseTimeOfDay(text, &t)) << text;
  return t;
}

// Shared by the round trip, the loading and the listing tests, so a change here moves their
// expectations. West's lines end in a bare LF and the others in CRLF, and a blank line stands
// between items, since the reader takes all of these. The four files cover a name with a space, a
// path two folders below another file's, no path at all, and size 0.
const char kManifest[] =
    "server=east\r\n"
    "\tlocation=http://east.example/base/\r\n"
    "\tmaxretry=4\r\n"
    "\tcandeactivate=1\r\n"
    "server=west\n"
    "\tlocation=http://west.example/\n"
    "transport=md5\r\n"
    "\tmd5size=1024\r\n"
    "\tsplitsize=4096\r\n"
    "\r\n"
    "file=data\r\n"
    "\tname=Data 1.kvx\r\n"
    "\tsize=10000\r\n"
    "\tfileversion=3\r\n"
    "\tflags=2\r\n"
    "\tpath=game/data/\r\n"
    "\ttransportitem=md5\r\n"
    "\tvalidserver=east\r\n"
    "\tpriority=5\r\n"
    "\ttag=core\r\n"
    "file=nested\r\n"
    "\tname=deep.kvx\r\n"
    "\tsize=1\r\n"
    "\tpath=game/data/more/deeper/\r\n"
    "file=top\r\n"
    "\tname=top.kvx\r\n"
    "\tsize=5\r\n"
    "file=empty\r\n"
    "\tname=empty.kvx\r\n"
    "\tsize=0\r\n"
    "\tpath=game/\r\n"
    "serverpath=sp\r\n"
    "\tpath=/mirror/\r\n";

TEST(ManifestTest, PathIdsAreDenseAndIgnoreCaseAndOneTrailingSeparator) {
  ManifestInfo manifest;
  // Ids are handed out from 0 in the order in which new paths are first asked for, so the order of
  // these calls fixes the expected numbers.
  int32_t a = manifest.GetPathId("Streamed/Folder/File.kvx");
  EXPECT_EQ(0, a);
  EXPECT_EQ(a, manifest.GetPathId("STREAMED/FOLDER/FILE.KVX/"));
  EXPECT_EQ(a, manifest.GetPathId("streamed/folder/file.kvx"));
  EXPECT_EQ(1, manifest.GetPathId("Streamed/Other.kvx"));
  EXPECT_EQ(2, manifest.GetPathId("Streamed/Third.kvx"));
  EXPECT_EQ(0, manifest.GetPathId("Streamed/Folder/File.kvx"));
  // Closing stops new registrations only: an unknown path now gets -1 instead of the next id, 3.
  manifest.CloseRegistry();
  EXPECT_EQ(-1, manifest.GetPathId("Streamed/Fourth.kvx"));
  EXPECT_EQ(1, manifest.GetPathId("streamed/OTHER.kvx")) << "known paths keep their ids when closed";
  EXPECT_EQ(-1, manifest.GetPathId(nullptr));
}

TEST(ManifestTest, ItemsWriteTheirTextByteForByte) {
  ServerItem server("east");
  ASSERT_TRUE(server.SetAttribute("LOCATION", "http://e/"));
  ASSERT_TRUE(server.SetAttribute("maxretry", "3"));
  ASSERT_TRUE(server.SetAttribute("TimeSlotId", "night"));
  // The retry limit and the time slot id were accepted above, but the server's text carries its
  // location only. A manifest written out and read back therefore loses both.
  EXPECT_EQ("server=east\r\n\tlocation=http://e/\r\n", Written(server));

  FileItem file("f");
  EXPECT_EQ("", Written(file)) << "size 0 writes nothing";
  ASSERT_TRUE(file.SetAttribute("name", "a.kvx"));
  // Larger than 32 bits can hold, so the size must stay 64-bit both when parsed and when written.
  ASSERT_TRUE(file.SetAttribute("size", "5000000000"));
  ASSERT_TRUE(file.SetAttribute("path", "d/"));
  ASSERT_TRUE(file.SetAttribute("validserver", "east"));
  EXPECT_EQ("file=f\r\n\tname=a.kvx\r\n\tsize=5000000000\r\n\tfileversion=0\r\n\tflags=0\r\n\tpath=d/\r\n",
            Written(file))
      << "no transport, no priority, no tags, never the valid servers";
  ASSERT_TRUE(file.SetAttribute("transportitem", "t"));
  // An explicit 0 is written, while a priority that was never set is left out. The item must
  // therefore tell "unset" apart from 0.
  ASSERT_TRUE(file.SetAttribute("priority", "0"));
  ASSERT_TRUE(file.SetAttribute("tag", "x"));
  // A repeated tag is added to the list rather than replacing the one before, and the tags are
  // written in the order they were set.
  ASSERT_TRUE(file.SetAttribute("tag", "y"));
  EXPECT_EQ(
      "file=f\r\n\tname=a.kvx\r\n\tsize=5000000000\r\n\tfileversion=0\r\n\tflags=0\r\n\tpath=d/\r\n"
      "\ttransportitem=t\r\n\tpriority=0\r\n\ttag=x\r\n\ttag=y\r\n",
      Written(file));
  // Sixteen bytes hold "file=f" (6), CRLF (2), the tab (1), "name=a" (6) and the terminator (1),
  // so the cut falls after the name's first character and the text still ends in a NUL.
  EXPECT_EQ("file=f\r\n\tname=a", Written(file, 16)) << "a small buffer cuts the text";

  TransportItem transport("t");
  ASSERT_TRUE(transport.SetAttribute("md5size", "1024"));
  // Keys match without regard to case when set, and come out in lower case when written.
  ASSERT_TRUE(transport.SetAttribute("SplitSize", "4096"));
  EXPECT_EQ("transport=t\r\n\tmd5size=1024\r\n\tsplitsize=4096\r\n", Written(transport));

  ServerPathItem serverPath("sp");
  ASSERT_TRUE(serverPath.SetAttribute("path", "/m/"));
  EXPECT_EQ("serverpath=sp\r\n\tpath=/m/\r\n", Written(serverPath));
  ParameterItem parameter("p");
  ASSERT_TRUE(parameter.SetAttribute("value", "1"));
  UsageItem usage("u");
  ASSERT_TRUE(usage.SetAttribute("starttime", "6:30"));
  EXPECT_EQ(At("6:30"), usage.startTime);
  // Parameters and usage windows take their attributes, but their text is empty, so they do not
  // survive a write either.
  EXPECT_EQ("", Written(parameter));
  EXPECT_EQ("", Written(usage));
  EXPECT_FALSE(parameter.SetAttribute("location", "x")) << "a key of another kind";
}

TEST(ManifestTest, WrittenItemsReadBackTheSame) {
  std::vector<ManifestItem*> items;
  std::string why;
  ASSERT_TRUE(ReadManifestText(kManifest, sizeof kManifest - 1, &items, &why)) << why;
  // The source text is not compared directly, because writing drops retry limits and valid servers
  // and turns LF into CRLF. Once written, though, the text must be stable: reading it and writing
  // it again gives the same bytes.
  std::string again;
  for (ManifestItem* item : items) again += Written(*item);
  std::vector<ManifestItem*> reread;
  ASSERT_TRUE(ReadManifestText(again.data(), again.size(), &reread, &why)) << why;
  std::string third;
  for (ManifestItem* item : reread) third += Written(*item);
  EXPECT_EQ(again, third);
  // The source has eight items: two servers, a transport, four files and a server path. Seven come
  // back.
  ASSERT_EQ(items.size(), reread.size() + 1) << "the size-0 file writes nothing";
  // The reader keeps the order of the text, so the first item is server "east". Its retry limit is
  // checked on the first reading because the second one no longer has it.
  auto* server = dynamic_cast<ServerItem*>(items[0]);
  ASSERT_NE(nullptr, server);
  EXPECT_EQ(4, server->retryLimit);
  EXPECT_EQ(1, server->canDeactivate);
  // After a successful read the items belong to the caller.
  for (ManifestItem* item : items) delete item;
  for (ManifestItem* item : reread) delete item;
}

TEST(ManifestTest, DamagedManifestsAreRefusedWithTheirLine) {
  struct Case {
    const char* text;
    const char* fault;  // expected in the message
  };
  const Case cases[] = {
      {"\tlocation=http://a/\r\n", "line 1: attribute outside an item"},
      {"server\r\n", "line 1: not a key=value line"},
      {"=east\r\n", "line 1: not a key=value line"},
      {"server=\r\n", "line 1: item without a name"},
      {"mirror=east\r\n", "line 1: unknown kind"},
      {"server=east\r\n\tlocation=http://a/\r\n\tcolour=red\r\n", "line 3: unknown key \"colour\""},
      {"server=east\r\n\tlocation=http://a/\r\n\tmaxretry=ten\r\n", "bad number"},
      {"server=east\r\n\tlocation=http://a/\r\n\tmaxretry=99999999999\r\n", "bad number"},
      {"server=east\r\n\tlocation=ftp://a/\r\n", "no http, https or file location"},
      {"server=east\r\n\tlocation=\r\nserver=west\r\n\tlocation=http://w/\r\n", "line 3: server \"east\""},
      {"server=east\r\n\tlocation=http://a/\r\n\tmaxretry=-1\r\n", "retry limit"},
      {"transport=t\r\n\tmd5size=0\r\n\tsplitsize=4096\r\n", "MD5 block size of 0"},
      {"transport=t\r\n\tmd5size=-16\r\n\tsplitsize=4096\r\n", "MD5 block size of 0"},
      {"transport=t\r\n\tmd5size=1000\r\n\tsplitsize=4096\r\n", "split size"},
      {"transport=t\r\n\tmd5size=1024\r\n\tsplitsize=0\r\n", "split size"},
      {"transport=t\r\n\tmd5size=1024\r\n", "split size"},
      {"file=f\r\n\tname=a\r\n\tsize=-1\r\n", "negative size"},
      {"file=f\r\n\tsize=1\r\n", "empty or unsafe name"},
      {"file=f\r\n\tname=../a\r\n\tsize=1\r\n", "empty or unsafe name"},
      {"file=f\r\n\tname=..\r\n\tsize=1\r\n", "empty or unsafe name"},
      {"file=f\r\n\tname=a\r\n\tpath=../../etc/\r\n", "leaves the streaming folder"},
      {"file=f\r\n\tname=a\r\n\tpath=x/../../y/\r\n", "leaves the streaming folder"},
      {"file=f\r\n\tname=a\r\n\tpath=/etc/\r\n", "leaves the streaming folder"},
      {"file=f\r\n\tname=a\r\n\tpath=\\\\host\\share\\\r\n", "leaves the streaming folder"},
      {"file=f\r\n\tname=a\r\n\tpath=C:/Windows/\r\n", "leaves the streaming folder"},
      {"file=f\r\n\tname=a\r\n\tpath=a\x01/\r\n", "leaves the streaming folder"},
      {"file=f\r\n\tname=a\r\n\tsize=12x\r\n", "bad number"},
      {"server=east\r\n\tlocation=http://a/\rserver=west\r\n", "stray control byte"},
      {"usage=peak\r\n\tstarttime=18:00\r\n\tusage=-5\r\n", "negative usage"},
      {"usage=peak\r\n\tstarttime=25:00\r\n", "bad number"},
      {"usage=peak\r\n\tendtime=noon\r\n", "bad number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<ManifestItem*> items;
    std::string why;
    EXPECT_FALSE(ReadManifestText(c.text, std::string(c.text).size(), &items, &why));
    EXPECT_NE(std::string::npos, why.find(c.fault)) << why;
    // A refused text leaves the list empty, so there is nothing for the caller to delete.
    EXPECT_TRUE(items.empty());
  }
  // An embedded NUL is a fault, not the end of the text.
  const char withNul[] = "server=east\r\n\tlocation=http://a/\0\r\n";
  std::vector<ManifestItem*> items;
  std::string why;
  // The length comes from sizeof because strlen would stop at the embedded NUL. Subtracting 1
  // drops only the literal's own terminator.
  EXPECT_FALSE(ReadManifestText(withNul, sizeof withNul - 1, &items, &why));
  EXPECT_NE(std::string::npos, why.find("line 2")) << why;
}

TEST(ManifestTest, LoadRefusesDanglingAndRepeatedEntriesAndAddsNothing) {
  // These faults lie between items, not within one: a transport or time slot that nothing defines,
  // and names given twice. The third case repeats a file, since "a" and "A" are one path when case
  // is ignored.
  const char* cases[] = {
      "file=f\r\n\tname=a\r\n\tsize=1\r\n\ttransportitem=nowhere\r\n",
      "server=s\r\n\tlocation=http://a/\r\nserver=s\r\n\tlocation=http://b/\r\n",
      "file=f\r\n\tname=a\r\n\tsize=1\r\nfile=g\r\n\tname=A\r\n\tsize=2\r\n",
      "serverpath=sp\r\n\tpath=/a/\r\nserverpath=sp\r\n\tpath=/b/\r\n",
      "usage=u\r\n\tusage=1\r\nusage=u\r\n\tusage=2\r\n",
      "server=s\r\n\tlocation=http://a/\r\n\ttimeslotid=nowhen\r\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ManifestInfo manifest;
    std::string why;
    EXPECT_FALSE(manifest.Load(text, std::string(text).size(), "StreamRoot", &why));
    EXPECT_FALSE(why.empty());
    // Loading is all or nothing: even the valid first entry of a repeated pair must not be left
    // behind.
    EXPECT_TRUE(manifest.servers.empty());
    EXPECT_TRUE(manifest.serverPaths.empty());
    EXPECT_TRUE(manifest.usages.empty());
    EXPECT_TRUE(manifest.files.empty());
  }
}

TEST(ManifestTest, LoadedFilesAreFoundByPathWithTransportAndURL) {
  ManifestInfo manifest;
  std::string why;
  ASSERT_TRUE(manifest.Load(kManifest, sizeof kManifest - 1, "StreamRoot", &why)) << why;
  // Paths are looked up below the root folder given to Load, and without regard to case.
  const FileItem* file = manifest.FindFileByPath("streamroot/GAME/data/data 1.KVX");
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(10000, file->size);
  EXPECT_EQ(3, file->fileVersion);
  int32_t id = manifest.GetPathId("StreamRoot/game/data/Data 1.kvx");
  const TransportItem* transport = manifest.GetFileTransport(id);
  ASSERT_NE(nullptr, transport);
  EXPECT_EQ(1024, transport->md5BlockSize);
  // The file names "east" as its only valid server, so no random draw can change this URL.
  EXPECT_EQ("http://east.example/base/game/data/Data%201.kvx", manifest.GetFileURL(id))
      << "its one valid server, the path and the name, escaped";
  EXPECT_EQ(nullptr, manifest.FindFileByPath("StreamRoot/game/missing.kvx"));
  EXPECT_EQ("", manifest.GetFileURL(-1));
  EXPECT_EQ(nullptr, manifest.GetFileTransport(9999));

  // Switched off, nothing counts as streamed; switched on, only listed files.
  ASSERT_FALSE(IsStreamingActive());
  // IsStreamedFile takes no manifest and consults the global one, so the local manifest above
  // would not do here.
  ManifestInfo* global = GetManifestInfo();
  ASSERT_TRUE(global->Load(kManifest, sizeof kManifest - 1, "StreamRoot", &why)) << why;
  EXPECT_FALSE(IsStreamedFile("StreamRoot/top.kvx"));
  SetStreamingActive(true);
  EXPECT_TRUE(IsStreamedFile("StreamRoot/top.kvx"));
  EXPECT_FALSE(IsStreamedFile("StreamRoot/other.kvx"));
  // Both the switch and the global manifest outlive this test, so they are put back. Other tests
  // expect streaming to be off and the manifest to be newly made.
  SetStreamingActive(false);
  ReleaseManifestInfo();
}

TEST(ManifestTest, ServersArePickedByTheirSlotWeightsAndDeactivatedOnTheirBoundary) {
  ManifestInfo manifest;
  std::string why;
  const char text[] =
      "server=a\n\tlocation=http://a/\n\tcandeactivate=1\n\tmaxretry=3\n"
      "server=ab\n\tlocation=http://ab/\n\tmaxretry=7\n"
      "server=c\n\tlocation=http://a\n"
      "file=f\n\tname=f\n\tsize=1\n";
  ASSERT_TRUE(manifest.Load(text, sizeof text - 1, "Root", &why)) << why;
  int32_t id = manifest.GetPathId("Root/f");
  ServerItem* c = manifest.servers["c"];
  // Day and night slots: weight 0 from 22:00.
  c->timeSlots.push_back(TimeSlot{At("22:00"), 0});
  // Before the first slot begins the weight is the default, 100.
  EXPECT_EQ(100, c->GetSlotWeight(At("21:59")));
  EXPECT_EQ(0, c->GetSlotWeight(At("23:00")));

  // Every server is drawn by its weight; c never at night.
  std::srand(7);
  int picked[3] = {0, 0, 0};
  // An empty candidate list means every server may be drawn. The fixed seed keeps the draws
  // repeatable.
  for (int i = 0; i < 300; ++i) {
    std::string location = manifest.PickServerLocationAt({}, At("23:30"));
    picked[location == "http://a/" ? 0 : location == "http://ab/" ? 1 : 2]++;
  }
  EXPECT_GT(picked[0], 0);
  EXPECT_GT(picked[1], 0);
  EXPECT_EQ(0, picked[2]);
  EXPECT_EQ(picked[0], manifest.servers["a"]->useCount);
  EXPECT_EQ("", manifest.PickServerLocationAt({"nobody"}, At("12:00")));

  // "http://a" is a prefix of "http://ab/..." but not its server.
  EXPECT_EQ(7, manifest.GetRetryLimit("http://ab/f", id));
  EXPECT_EQ(3, manifest.GetRetryLimit("http://a/f", id));
  // 10 is the limit when no server matches the URL or the file is unknown.
  EXPECT_EQ(10, manifest.GetRetryLimit("http://elsewhere/f", id));
  EXPECT_EQ(10, manifest.GetRetryLimit("http://a/f", id + 100)) << "an unknown file";
  manifest.DeactivateServer("http://ab/f", id);
  EXPECT_TRUE(manifest.servers["a"]->active) << "not a's URL";
  EXPECT_TRUE(manifest.servers["ab"]->active) << "can-deactivate 0 stays";
  // The URL is matched without regard to case, and "a" may be deactivated, so this call takes
  // effect.
  manifest.DeactivateServer("HTTP://A/f", id);
  EXPECT_FALSE(manifest.servers["a"]->active);
  // Naming a deactivated server does not bring it back: the draw falls to "ab", or gives no
  // location when "a" stands alone.
  for (int i = 0; i < 50; ++i) EXPECT_NE("http://a/", manifest.PickServerLocationAt({"a", "ab"}, At("12:00")));
  EXPECT_EQ("", manifest.PickServerLocationAt({"a"}, At("12:00")));
}

// Servers that name usage windows serve only inside them, with the
// window's usage as their weight: a window over midnight, overlapping
// windows (the higher counts), a whole-day window, a server without ids.
TEST(ManifestTest, TimeSlotsComeFromTheUsageWindowsTheServersName) {
  ManifestInfo manifest;
  std::string why;
  const char text[] =
      "usage=office\n\tstarttime=8:00\n\tendtime=18:00\n\tusage=50\n"
      "usage=peak\n\tstarttime=12:00\n\tendtime=14:30\n\tusage=200\n"
      "usage=late\n\tstarttime=22:00\n\tendtime=6:00\n\tusage=80\n"
      "usage=always\n\tstarttime=5:00\n\tendtime=5:00\n\tusage=7\n"
      "usage=off\n\tstarttime=9:00\n\tendtime=10:00\n\tusage=0\n"
      "server=day\n\tlocation=http://day/\n\ttimeslotid=office\n"
      "server=busy\n\tlocation=http://busy/\n\ttimeslotid=office\n\ttimeslotid=peak\n"
      "server=night\n\tlocation=http://night/\n\ttimeslotid=late\n"
      "server=steady\n\tlocation=http://steady/\n\ttimeslotid=always\n"
      "server=resting\n\tlocation=http://resting/\n\ttimeslotid=off\n"
      "server=plain\n\tlocation=http://plain/\n";
  ASSERT_TRUE(manifest.Load(text, sizeof text - 1, "Root", &why)) << why;
  ASSERT_EQ(5u, manifest.usages.size());
  const char* names[] = {"day", "busy", "night", "steady", "resting", "plain"};
  struct Row {
    const char* time;
    int32_t weights[6];  // in the order of `names`
  };
  // The rows sit on both sides of each boundary: a window includes its start and excludes its end,
  // so "office" gives 50 at 8:00 and 17:59 but 0 at 7:59 and 18:00. "late" runs over midnight up
  // to 5:59. "always" starts and ends at 5:00 and so covers the whole day. At 12:00 "busy" gets
  // 200, the higher of its two windows, not their sum of 250.
  const Row rows[] = {
      {"0:00", {0, 0, 80, 7, 0, 100}},    {"5:59", {0, 0, 80, 7, 0, 100}},
      {"6:00", {0, 0, 0, 7, 0, 100}},     {"7:59", {0, 0, 0, 7, 0, 100}},
      {"8:00", {50, 50, 0, 7, 0, 100}},   {"9:30", {50, 50, 0, 7, 0, 100}},
      {"12:00", {50, 200, 0, 7, 0, 100}}, {"14:29", {50, 200, 0, 7, 0, 100}},
      {"14:30", {50, 50, 0, 7, 0, 100}},  {"17:59", {50, 50, 0, 7, 0, 100}},
      {"18:00", {0, 0, 0, 7, 0, 100}},    {"21:59", {0, 0, 0, 7, 0, 100}},
      {"22:00", {0, 0, 80, 7, 0, 100}},   {"23:59", {0, 0, 80, 7, 0, 100}},
  };
  for (const Row& row : rows) {
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(row.weights[i], manifest.servers[names[i]]->GetSlotWeight(At(row.time)))
          << names[i] << " at " << row.time;
    }
    // Among the servers with windows, one with no weight is never picked,
    // and with none left there is no server at all.
    for (size_t i = 0; i < 5; ++i) {
      // With a single candidate the outcome does not depend on the random draw.
      const std::string picked = manifest.PickServerLocationAt({names[i]}, At(row.time));
      EXPECT_EQ(row.weights[i] > 0 ? "http://" + std::string(names[i]) + "/" : "", picked)
          << names[i] << " at " << row.time;
    }
  }
  // 19:00 lies after "office" ends and before "late" begins, so all three weights are 0.
  EXPECT_EQ("", manifest.PickServerLocationAt({"day", "busy", "night"}, At("19:00")));
  EXPECT_EQ("http://night/", manifest.PickServerLocationAt({"day", "night"}, At("3:00")));
}

TEST(ManifestTest, AtMostFiveCandidatesAreKept) {
  ManifestInfo manifest;
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += "server=s" + std::to_string(i) + "\n\tlocation=http://s" + std::to_string(i) + "/\n";
  }
  std::string why;
  ASSERT_TRUE(manifest.Load(text.data(), text.size(), "Root", &why)) << why;
  std::srand(3);
  // Eight servers of equal weight are loaded and only the first five may come up. Without the cap,
  // 200 draws would almost surely hit one of the other three.
  for (int i = 0; i < 200; ++i) {
    std::string location = manifest.PickServerLocationAt({}, At("1:00"));
    ASSERT_FALSE(location.empty());
    EXPECT_LT(location[8] - '0', 5) << location;
  }
}

TEST(ManifestTest, FolderListingsGiveDirectChildrenOfRegisteredFiles) {
  ManifestInfo manifest;
  std::string why;
  ASSERT_TRUE(manifest.Load(kManifest, sizeof kManifest - 1, "StreamRoot", &why)) << why;
  // Folder names end in a backslash, and "game" appears once although several files lie below it.
  EXPECT_EQ(std::vector<std::string>{"game\\"}, manifest.ListSubfolders("StreamRoot"));
  EXPECT_EQ(std::vector<std::string>{"top.kvx"}, manifest.ListFiles("StreamRoot/"));
  EXPECT_EQ(std::vector<std::string>{"data\\"}, manifest.ListSubfolders("STREAMROOT/game"))
      << "the size-0 file's folder is not listed";
  EXPECT_EQ(std::vector<std::string>{"more\\"}, manifest.ListSubfolders("StreamRoot/game/data"))
      << "one component, not the whole nested path";
  // The name keeps the manifest's spelling, and the file further down in more/deeper is not a
  // direct child.
  EXPECT_EQ(std::vector<std::string>{"Data 1.kvx"}, manifest.ListFiles("StreamRoot/game/data"));
  EXPECT_TRUE(manifest.ListFiles("StreamRoot/game").empty()) << "size 0 is left out";
  EXPECT_TRUE(manifest.ListSubfolders("Elsewhere").empty());
}

TEST(ManifestTest, TheGlobalManifestIsMadeOnceForRacingThreads) {
  ManifestInfo* seen[4] = {};
  {
    // Each thread writes its own slot, so no lock is needed, and the block ends the threads'
    // lifetime before the slots are read.
    std::vector<TestSupport::TestThread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = GetManifestInfo(); });
  }
  for (ManifestInfo* s : seen) EXPECT_EQ(seen[0], s);
  // Four calls leave one reference: GetManifestInfo lends the manifest without adding to its
  // count, so a single release follows.
  EXPECT_EQ(1, seen[0]->GetRefCount());
  ReleaseManifestInfo();
}

TEST(ManifestTest, TimesOfDayAreParsedStrictly) {
  EXPECT_EQ(0, At("0:00"));
  // 13:05 is 785 minutes or 47100 seconds, counted in nanoseconds. The cast keeps the product from
  // overflowing an int.
  EXPECT_EQ((int64_t(13) * 60 + 5) * 60 * 1000000000, At("13:05"));
  Time::Timestamp t;
  for (const char* bad : {"", "24:00", "12:60", "-1:00", "12", "12:00x", "a:b"}) {
    EXPECT_FALSE(ParseTimeOfDay(bad, &t)) << bad;
  }
  Time::Timestamp now = CurrentTimeOfDay();
  EXPECT_GE(now, 0);
  EXPECT_LT(now, int64_t(24) * 3600 * 1000000000);
  // The current time is cut down to the whole minute, the same precision the manifest's times
  // have.
  EXPECT_EQ(0, now % (int64_t(60) * 1000000000));
}

}  // namespace
