// Compares a captured H.264 stream with the frames the quality bed's player
// showed, by the frame number each decoded picture carries.
//
//   quality-analyse STREAM READS LOG FRAMES W H
//
// STREAM: Annex-B with an access unit delimiter before every picture.
// READS: "<bytes so far> <ns>" for every read of the tool's standard output.
// LOG: the player's log. FRAMES: the raw BGRx frames the player showed.
// Prints "key value" lines:
//   units, decoded, unreadable      access units, decoded pictures, pictures without a number
//   delivered                       distinct frames 1..N-1 that reached the stream
//   torn                            numbered pictures with a strip (one of 8) that is a neighbouring
//                                   frame's (3 dB nearer to it than to its own)
//   coded_psnr, coded_ssim          means over those frames, each at its first picture
//   still_psnr, still_ssim          the picture a viewer has 1 s after the last frame was shown,
//                                   against that frame
//   still_psnr_T                    the same T ms after the last frame was shown (T: 100, 250,
//                                   500, 1000, 2000)
//   still_units, still_kbit         pictures and kbit sent in that second
//   after_units                     pictures sent from 1 s to 2 s after the last frame
//   max_1s_mbit                     most bits in any 1 s window of arrivals, frame 1 to 2 s after the last
//   motion_mbit                     mean Mbit/s of what arrived while frames 1 to the last were shown
//   cpu_ms_per_frame                the tool's CPU from frame 1 to the last, per delivered frame
//   still_cpu_s                     the tool's CPU in the 2 s the last frame stays
// Luma: the source as exact BT.601 video-range luma; the barcode rows are
// left out. SSIM over 8x8 windows 4 pixels apart.
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/quality/barcode.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "quality-analyse: %s\n", what.c_str());
  std::exit(1);
}

std::vector<uint8_t> readAll(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) die(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct Plane {
  int w, h;
  std::vector<uint8_t> y;
};

// Exact BT.601 video-range luma of a BGRx frame.
Plane lumaOf(const uint8_t* bgrx, int w, int h) {
  static double lut[3][256];
  static bool ready = false;
  if (!ready) {
    for (int v = 0; v < 256; ++v) {
      lut[0][v] = 24.966 * v / 255;
      lut[1][v] = 128.553 * v / 255;
      lut[2][v] = 65.481 * v / 255;
    }
    ready = true;
  }
  Plane p{w, h, std::vector<uint8_t>(size_t(w) * size_t(h))};
  for (size_t i = 0; i < p.y.size(); ++i) {
    const uint8_t* px = bgrx + i * 4;
    p.y[i] = uint8_t(std::lround(16 + lut[0][px[0]] + lut[1][px[1]] + lut[2][px[2]]));
  }
  return p;
}

double psnr(const uint8_t* a, const uint8_t* b, int w, int rows) {
  uint64_t sum = 0;
  for (size_t i = 0; i < size_t(w) * size_t(rows); ++i) {
    int d = int(a[i]) - int(b[i]);
    sum += uint64_t(d * d);
  }
  if (sum == 0) return 100;
  double mse = double(sum) / (double(w) * rows);
  return 10 * std::log10(255.0 * 255.0 / mse);
}

double ssim(const uint8_t* a, const uint8_t* b, int w, int rows) {
  const int bw = w / 4, bh = rows / 4;
  struct Sums {
    int64_t sa, sb, saa, sbb, sab;
  };
  std::vector<Sums> blocks(size_t(bw) * size_t(bh));
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      Sums s{};
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
          size_t i = size_t(by * 4 + r) * size_t(w) + size_t(bx * 4 + c);
          int x = a[i], y = b[i];
          s.sa += x, s.sb += y, s.saa += x * x, s.sbb += y * y, s.sab += x * y;
        }
      blocks[size_t(by) * size_t(bw) + size_t(bx)] = s;
    }
  const double c1 = 0.01 * 255 * 0.01 * 255, c2 = 0.03 * 255 * 0.03 * 255;
  double total = 0;
  int64_t n = 0;
  for (int by = 0; by + 1 < bh; ++by)
    for (int bx = 0; bx + 1 < bw; ++bx) {
      Sums s{};
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const Sums& q = blocks[size_t(by + dy) * size_t(bw) + size_t(bx + dx)];
          s.sa += q.sa, s.sb += q.sb, s.saa += q.saa, s.sbb += q.sbb, s.sab += q.sab;
        }
      double ma = s.sa / 64.0, mb = s.sb / 64.0;
      double va = s.saa / 64.0 - ma * ma, vb = s.sbb / 64.0 - mb * mb, cov = s.sab / 64.0 - ma * mb;
      total += (2 * ma * mb + c1) * (2 * cov + c2) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
      ++n;
    }
  return n ? total / double(n) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) die("usage: quality-analyse STREAM READS LOG FRAMES W H");
  const int w = std::atoi(argv[5]), h = std::atoi(argv[6]);
  const size_t frameBytes = size_t(w) * size_t(h) * 4;

  // Access units and their arrival: the read that held a unit's last byte.
  std::vector<uint8_t> stream = readAll(argv[1]);
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 <= stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 0x1f) == 9)
      starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
  std::vector<std::pair<uint64_t, int64_t>> reads;
  {
    std::ifstream f(argv[2]);
    uint64_t off;
    long long ns;
    while (f >> off >> ns) reads.emplace_back(off, int64_t(ns));
  }
  std::vector<int64_t> arrival;
  std::vector<size_t> bytes;
  size_t r = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t end = i + 1 < starts.size() ? starts[i + 1] : stream.size();
    while (r < reads.size() && reads[r].first < end) ++r;
    arrival.push_back(r < reads.size() ? reads[r].second : reads.empty() ? 0 : reads.back().second);
    bytes.push_back(end - starts[i]);
  }

  std::map<int, int64_t> shown;
  std::vector<int64_t> cpu;
  {
    std::ifstream f(argv[3]);
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string kind;
      in >> kind;
      long long a, b;
      if (kind == "frame" && in >> a >> b) shown[int(a)] = b;
      if (kind == "cpu" && in >> a) cpu.push_back(a);
    }
  }
  if (shown.size() < 2) die("the player's log holds no frames");
  const int last = shown.rbegin()->first;
  const int64_t tFirst = shown[1], tLast = shown[last];

  int fd = open(argv[4], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) die("cannot open the frames");
  auto* frames = static_cast<const uint8_t*>(mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0));
  if (frames == MAP_FAILED) die("cannot map the frames");
  std::map<int, Plane> sources;
  auto source = [&](int n) -> const Plane& {
    auto it = sources.find(n);
    if (it == sources.end()) {
      if (sources.size() > 8) sources.erase(sources.begin());
      it = sources.emplace(n, lumaOf(frames + size_t(n) * frameBytes, w, h)).first;
    }
    return it->second;
  };

  std::string cmd = std::string("ffmpeg -v error -f h264 -i '") + argv[1] +
                    "' -vsync passthrough -f rawvideo -pix_fmt yuv420p -";
  std::FILE* dec = popen(cmd.c_str(), "r");
  if (!dec) die("cannot run ffmpeg");
  const size_t picBytes = size_t(w) * size_t(h) * 3 / 2;
  std::vector<uint8_t> pic(picBytes);
  const size_t band = size_t(bed::kBandRows) * size_t(w);
  const int rows = h - bed::kBandRows;

  const bool curve = std::getenv("QUALITY_CURVE");  // each picture after the last frame, on standard error
  std::set<int> seen;
  double codedPsnr = 0, codedSsim = 0;
  int decoded = 0, unreadable = 0, tornPictures = 0;
  double stillPsnr = 0, stillSsim = 0;
  bool still = false;
  int stillUnits = 0, afterUnits = 0;
  size_t stillBytes = 0;
  std::vector<uint8_t> lastPic;  // the newest picture that arrived within 1 s of the last frame
  // Against the last frame: each picture that arrived from a little before
  // it was shown on, with its arrival.
  std::vector<std::pair<int64_t, double>> after;
  const int64_t marks[] = {100, 250, 500, 1000, 2000};
  while (std::fread(pic.data(), 1, picBytes, dec) == picBytes) {
    const int i = decoded++;
    const int64_t at = i < int(arrival.size()) ? arrival[size_t(i)] : arrival.empty() ? 0 : arrival.back();
    std::optional<uint32_t> n = bed::read(pic.data(), w);
    if (!n) ++unreadable;
    if (n && *n >= 1 && int(*n) <= last) {
      // Torn: a strip of the picture that is a neighbouring frame's, and
      // clearly not the frame its number says (a strip alike in both frames
      // counts for neither).
      const int strips = 8, stripRows = rows / strips / 2 * 2;
      bool torn = false;
      for (int k = 0; k < strips && !torn; ++k) {
        const size_t at = band + size_t(k) * size_t(stripRows) * size_t(w);
        const double own = psnr(pic.data() + at, source(int(*n)).y.data() + at, w, stripRows);
        for (int m = std::max(0, int(*n) - 2); m <= std::min(last, int(*n) + 2) && !torn; ++m) {
          if (m != int(*n) && psnr(pic.data() + at, source(m).y.data() + at, w, stripRows) > own + 3) torn = true;
        }
      }
      if (torn) ++tornPictures;
    }
    if (n && *n >= 1 && int(*n) <= last && seen.insert(int(*n)).second) {
      const Plane& s = source(int(*n));
      codedPsnr += psnr(pic.data() + band, s.y.data() + band, w, rows);
      codedSsim += ssim(pic.data() + band, s.y.data() + band, w, rows);
    }
    if (at <= tLast + 1000000000) lastPic = pic;
    if (at >= tLast - 200000000 && at <= tLast + 2000000000) {
      const Plane& s = source(last);
      after.emplace_back(at, psnr(pic.data() + band, s.y.data() + band, w, rows));
    }
    if (curve && at > tLast && at <= tLast + 2000000000) {
      const Plane& s = source(last);
      std::fprintf(stderr, "curve %.0f ms %zu B %.2f dB\n", (at - tLast) / 1e6, i < int(bytes.size()) ? bytes[size_t(i)] : 0,
                   psnr(pic.data() + band, s.y.data() + band, w, rows));
    }
    if (at > tLast && at <= tLast + 1000000000) ++stillUnits, stillBytes += i < int(bytes.size()) ? bytes[size_t(i)] : 0;
    if (at > tLast + 1000000000 && at <= tLast + 2000000000) ++afterUnits;
  }
  pclose(dec);
  if (!lastPic.empty()) {
    const Plane& s = source(last);
    stillPsnr = psnr(lastPic.data() + band, s.y.data() + band, w, rows);
    stillSsim = ssim(lastPic.data() + band, s.y.data() + band, w, rows);
    still = true;
  }

  size_t maxWindow = 0, sum = 0, lo = 0;
  for (size_t hi = 0; hi < arrival.size(); ++hi) {
    if (arrival[hi] < tFirst || arrival[hi] > tLast + 2000000000) continue;
    if (lo < hi && arrival[lo] < tFirst) lo = hi, sum = 0;
    sum += bytes[hi];
    while (arrival[hi] - arrival[lo] >= 1000000000) sum -= bytes[lo++];
    maxWindow = std::max(maxWindow, sum);
  }

  const int delivered = int(seen.size());
  std::printf("units %zu\ndecoded %d\nunreadable %d\ndelivered %d\ntorn %d\n", starts.size(), decoded, unreadable,
              delivered, tornPictures);
  if (delivered) std::printf("coded_psnr %.2f\ncoded_ssim %.5f\n", codedPsnr / delivered, codedSsim / delivered);
  if (still) std::printf("still_psnr %.2f\nstill_ssim %.5f\n", stillPsnr, stillSsim);
  for (int64_t ms : marks) {
    // What a viewer has then: the newest picture that had arrived.
    const std::pair<int64_t, double>* newest = nullptr;
    for (const auto& a : after) {
      if (a.first <= tLast + ms * 1000000) newest = &a;
    }
    if (newest) std::printf("still_psnr_%lld %.2f\n", (long long)ms, newest->second);
  }
  std::printf("still_units %d\nstill_kbit %.0f\nafter_units %d\n", stillUnits, stillBytes * 8 / 1000.0, afterUnits);
  std::printf("max_1s_mbit %.2f\n", maxWindow * 8 / 1e6);
  size_t moving = 0;
  for (size_t i = 0; i < arrival.size() && i < bytes.size(); ++i) {
    if (arrival[i] > tFirst && arrival[i] <= tLast) moving += bytes[i];
  }
  if (tLast > tFirst) std::printf("motion_mbit %.2f\n", double(moving) * 8 / 1e6 / (double(tLast - tFirst) / 1e9));
  if (cpu.size() == 3 && delivered) {
    std::printf("cpu_ms_per_frame %.2f\nstill_cpu_s %.3f\n", double(cpu[1] - cpu[0]) / 1e6 / delivered,
                double(cpu[2] - cpu[1]) / 1e9);
  }
  return 0;
}
