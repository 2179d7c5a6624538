/*
 * Compares the parallel compressor with zlib itself: one-shot results must match compress2 byte
 * for byte, and streams cut into several blocks must inflate back to their input. Because the
 * output may depend only on the blocks and the level, several tests repeat one input with other
 * thread counts or piece sizes and demand identical bytes. The pool and the lazy map are also
 * tested on their own, for result order, the passing on of exceptions and how early tasks are
 * drawn.
 */
#include "quorvel/rendercore/codecs/deflate.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <mutex>
#include <set>
#include <zlib.h>

#include <random>

using namespace quorvel::rendercore::deflate;

namespace {

// Inflates in steps of 64 KiB until zlib answers something other than Z_OK. Truncated input ends
// the loop with an error code too, so expecting Z_STREAM_END also checks that the stream is
// complete and its Adler-32 matches.
std::string inflate_all(const std::string& z) {
  z_stream zs{};
  inflateInit(&zs);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

std::string compress2_level(const std::string& data, int level) {
  // On entry n is the capacity, the worst case for this size; compress2 overwrites it with the
  // length written, so the resize has to come after the call.
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(), level);
  out.resize(n);
  return out;
}

// Compressible but not trivial data.
std::string sample(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // A ramp that rises by one every 7 bytes and restarts every 350, plus noise of 0 to 3: at i =
  // 357 the ramp is 51 % 50 = 1, so the byte is 1 to 4.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i / 7) % 50 + (rng() % 4));
  return s;
}

}  // namespace

TEST(Deflate, HeadersMatchZlib) {
  // The zlib header has only four level classes, 0-1, 2-5, 6 and 7-9; the list takes both ends of
  // each.
  for (int level : {0, 1, 2, 5, 6, 7, 9}) {
    std::string z = compress2_level("x", level);
    EXPECT_EQ(zlib_header(level), z.substr(0, 2)) << level;
  }
}

TEST(Deflate, EmptyStreamIsOneShotOfNothing) {
  // The explicit length is needed because the stream contains zero bytes, where a plain C string
  // would end. The last four bytes are the Adler-32 of no data, which is 1.
  const std::string want("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  EXPECT_EQ(zlib_stream({}), want);
  EXPECT_EQ(zlib_stream({"", ""}), want);
  EXPECT_EQ(zlib_compress(""), want);
}

TEST(Deflate, SingleBlockEqualsOneShot) {
  std::string d = sample(200000);
  EXPECT_EQ(zlib_stream({d}), compress2_level(d, 6));
  // Exactly BLOCK bytes is the largest input that still takes the one-shot path.
  std::string exact = sample(BLOCK, 3);
  EXPECT_EQ(zlib_compress(exact), compress2_level(exact, 6));
}

TEST(Deflate, TwoSegmentsAndSyncMarker) {
  // One byte over the limit gives the smallest second slice, a single byte.
  std::string d = sample(BLOCK + 1, 4);
  std::string z = zlib_compress(d, 6, 4);
  EXPECT_EQ(inflate_all(z), d);
  // The first segment ends with the sync-flush marker.
  std::string first = zlib_stream({std::string_view(d).substr(0, BLOCK), std::string_view(d).substr(BLOCK)});
  EXPECT_EQ(first, z);
  std::string head = zlib_header(6);
  ZlibStreamer s(6, 0, 1);
  std::string all;
  for (auto& p : s.feed(d.substr(0, BLOCK))) all += p;
  for (auto& p : s.feed(d.substr(BLOCK))) all += p;
  // The first block is only released now, when the next one arrives.
  std::string tail = s.close();
  EXPECT_EQ(all + tail, z);
  EXPECT_NE(z.find(std::string("\x00\x00\xff\xff", 4)), std::string::npos);
}

TEST(Deflate, SameBytesWithOneOrEightThreadsAndEmptyBlocksIgnored) {
  std::vector<std::string> blocks;
  for (int i = 0; i < 12; ++i) blocks.push_back(sample(100000 + i * 977, i));
  // Empty blocks must neither add bytes nor break the dictionary link between their neighbours;
  // the comparison with no_empty below checks this.
  blocks.insert(blocks.begin() + 3, "");
  blocks.push_back(std::string(1000, 'a'));  // shorter than the window
  blocks.push_back(sample(5000, 99));
  // The views point into the strings of blocks, so they are made after the last insertion; a later
  // one could move the strings and leave the views dangling.
  std::vector<std::string_view> views(blocks.begin(), blocks.end());
  std::string one = zlib_stream(views, 6, 1);
  std::string eight = zlib_stream(views, 6, 8);
  EXPECT_EQ(one, eight);
  std::string joined;
  for (auto& b : blocks) joined += b;
  EXPECT_EQ(inflate_all(one), joined);
  std::vector<std::string_view> no_empty;
  for (auto v : views)
    if (!v.empty()) no_empty.push_back(v);
  EXPECT_EQ(zlib_stream(no_empty, 6, 3), one);
  // The joined data is 1270482 bytes, so zlib_compress cuts it into slices of 1048576 and 221906
  // bytes, unlike the blocks above. Only the thread counts are compared here.
  EXPECT_EQ(zlib_compress(joined, 6, 1), zlib_compress(joined, 6, 8));
}

TEST(Deflate, CompressEachEqualsOneShots) {
  // The empty chunk must still yield a complete zlib stream of its own, which keeps the results
  // aligned with the chunks.
  std::vector<std::string> chunks = {sample(10), sample(70000, 2), "", sample(300000, 5)};
  std::vector<std::string_view> views(chunks.begin(), chunks.end());
  auto out = compress_each(views, 6, 3).collect();
  ASSERT_EQ(out.size(), chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(out[i], compress2_level(chunks[i], 6));
}

TEST(Deflate, PoolPassesTaskFailureAndKeepsOrder) {
  // Ten tasks against a limit of 3 force put to hand back early results, and finish gives the
  // rest. Both have to be gathered, in this order, to get 0 to 9.
  OrderedPool pool(4, 3);
  std::vector<std::string> got;
  for (int i = 0; i < 10; ++i)
    for (auto& r : pool.put([i] { return std::to_string(i); })) got.push_back(r);
  for (auto& r : pool.finish()) got.push_back(r);
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], std::to_string(i));
  // With a limit of 1 the put that submits the task is expected to collect it as well, so the
  // exception surfaces in that same call.
  OrderedPool bad(2, 1);
  EXPECT_THROW(bad.put([]() -> std::string { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(Deflate, OrderedMapIsLazyAndNamesItsThreads) {
  int drawn = 0;
  std::mutex mu;
  std::set<std::string> names;
  // The tasks refer to mu and names, so both are declared before the map and outlive it.
  OrderedMap m(
      [&]() -> std::optional<OrderedPool::Task> {
        if (drawn == 6) return std::nullopt;
        int i = drawn++;
        // The index is captured by value because i is gone once the source returns, while the task
        // runs later. The mutex is needed as several pool threads insert names.
        return OrderedPool::Task([&, i] {
          char name[32] = {0};
          pthread_getname_np(pthread_self(), name, sizeof name);
          std::lock_guard<std::mutex> g(mu);
          names.insert(name);
          return std::to_string(i * i);
        });
      },
      2, 3);
  EXPECT_EQ(drawn, 0);  // nothing runs before the first result is asked for
  auto first = m.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "0");
  EXPECT_LE(drawn, 3);  // bounded by the in-flight limit
  EXPECT_EQ(m.collect(), (std::vector<std::string>{"1", "4", "9", "16", "25"}));
  EXPECT_FALSE(m.next());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  for (const auto& n : names) EXPECT_EQ(n.rfind("deflate-", 0), 0u) << n;
  auto upper = ordered_map([](std::string_view s) { return std::string(s) + "!"; }, {"a", "b", "c"}, 0, 2);
  EXPECT_EQ(upper.collect(), (std::vector<std::string>{"a!", "b!", "c!"}));
}

// Data handed over in pieces of any sizes gives the one-shot bytes, on a
// thread of its own or on the caller's; past one block it gives up.
TEST(Deflate, PiecesGiveTheOneShotBytes) {
  std::mt19937 rng(51);
  // Text like a drawing's content stream (numbers, operators, repeats).
  std::string drawing;
  while (drawing.size() < 700000) {
    // Numbers are cut to six characters: a draw of 1234 becomes 123.4, printed as 123.400000 and
    // kept as 123.40.
    drawing += std::to_string(rng() % 6000 / 10.0).substr(0, 6) + " " + std::to_string(rng() % 900) + (rng() % 3 ? " l\n" : " m\n");
    if (rng() % 40 == 0) drawing += "q\nBT\n/F1 4 Tf\n1 0 0 1 12.3 45 Tm\n[<0013> -250 <001C>] TJ\nET\nQ\n";
  }
  std::string noise(300000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::string data;
    int level;
  };
  const Case cases[] = {{"drawing", drawing, 6},         {"noise", noise, 6},     {"drawing level 1", drawing, 1},
                        {"one byte", "x", 6},            {"nothing", "", 6},      {"exactly one block", std::string(BLOCK, 'a'), 6},
                        {"drawing level 9", drawing.substr(0, 200000), 9}};
  for (const auto& c : cases) {
    for (bool thread : {true, false}) {
      // The sizes run from tiny pieces to a whole block at once; 100003 makes the cuts fall at
      // uneven offsets.
      for (size_t piece : {size_t{1} << 16, size_t{7}, size_t{100003}, size_t{1} << 20}) {
        // The drawing in 7-byte pieces would take about 100000 feeds per run.
        if (piece == 7 && c.data.size() > 20000) continue;
        PieceCompressor z(c.level, thread);
        // Empty data never enters this loop, so finish must give a valid stream without any feed.
        for (size_t at = 0; at < c.data.size(); at += piece) z.feed(c.data.substr(at, piece));
        EXPECT_FALSE(z.gave_up()) << c.name;
        auto got = z.finish();
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, zlib_compress(c.data, c.level)) << c.name << " pieces of " << piece << " thread " << thread;
      }
    }
  }
  PieceCompressor over(6);
  // Filling the block exactly is still allowed; the single byte after it crosses the limit.
  over.feed(std::string(BLOCK, 'a'));
  EXPECT_FALSE(over.gave_up());
  over.feed("b");
  EXPECT_TRUE(over.gave_up());
  EXPECT_FALSE(over.finish().has_value());
  // The destructor has to end the worker by itself, since destroying a std::thread that is still
  // joinable terminates the program.
  PieceCompressor left(6);  // destroyed without finishing
  left.feed(drawing);
}
