// Program-specific information: sections put together from the packets of
// the association-table PID and the program-map PIDs, checked (length,
// syntax, CRC, current version) and read into the program list.
#include <cstring>

#include "transport/transport_internal.h"

namespace transport {

namespace {

constexpr int PAT_PID = 0;
constexpr int PSI_PAT = 1;
constexpr int PSI_MAP = 2;
constexpr int MAX_SECTION = 3 + 1021;  // section_length is at most 1021
constexpr size_t MIN_SECTION = 3 + 5 + 4;

struct Crc_Table {
  uint32_t t[256];
  constexpr Crc_Table() : t() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
  }
};
constexpr Crc_Table CRC_TABLE;

int pid_of(const unsigned char *b) { return ((b[0] & 0x1F) << 8) | b[1]; }

// Program association section (table_id 0), already checked.
void association_section(Transport_Stream *ts, const unsigned char *s, size_t n) {
  const int version = (s[5] >> 1) & 0x1F;
  const uint32_t crc = Section_CRC(s, n - 4);
  if (ts->table_known && version == ts->table_version && crc == ts->table_crc) return;
  // A table of several sections is taken from its first section alone
  // (muxers write the table in one).
  if (s[6] != 0) return;
  std::vector<Program> programs;
  for (size_t i = 8; i + 4 <= n - 4; i += 4) {
    Program p;
    p.number = (s[i] << 8) | s[i + 1];
    p.pmt_pid = pid_of(s + i + 2);
    if (p.number == 0) continue;  // network information PID
    for (const Program &old : ts->programs) {
      if (old.number == p.number && old.pmt_pid == p.pmt_pid) p = old;
    }
    programs.push_back(p);
  }
  ts->programs = std::move(programs);
  ts->table_known = true;
  ts->table_version = version;
  ts->table_crc = crc;
  ts->tables_changed = true;
  Psi_Reset(ts);
  Follow_Choice(ts);
}

// Program map section (table_id 2) from PID `pid`, already checked.
void map_section(Transport_Stream *ts, int pid, const unsigned char *s, size_t n) {
  const int number = (s[3] << 8) | s[4];
  Program *program = nullptr;
  for (Program &p : ts->programs) {
    if (p.number == number && p.pmt_pid == pid) program = &p;
  }
  if (program == nullptr) return;
  const int version = (s[5] >> 1) & 0x1F;
  const uint32_t crc = Section_CRC(s, n - 4);
  if (program->map_known && program->map_version == version && program->map_crc == crc) return;
  if (n < 16) return;
  const size_t end = n - 4;  // before the CRC
  size_t i = 12 + (((s[10] & 0x0F) << 8) | s[11]);
  int video = NO_PID;
  while (i < end) {
    if (i + 5 > end) return;  // a cut entry: the section is not used
    const int type = s[i];
    const int es_pid = pid_of(s + i + 1);
    const size_t info = ((s[i + 3] & 0x0F) << 8) | s[i + 4];
    i += 5 + info;
    if (i > end) return;
    if ((type == 0x01 || type == 0x02) && video == NO_PID) video = es_pid;
  }
  if (i != end) return;
  program->map_known = true;
  program->map_version = version;
  program->map_crc = crc;
  program->video_pid = video;
  ts->tables_changed = true;
  Follow_Choice(ts);
}

// A complete section of n bytes from PID `pid`.
void section(Transport_Stream *ts, int pid, const unsigned char *s, size_t n) {
  if (n < 12) return;                        // 8 header bytes and the CRC at least
  if ((s[1] & 0x80) == 0) return;            // section_syntax_indicator
  if ((s[5] & 0x01) == 0) return;            // a table that applies later
  if (Section_CRC(s, n) != 0) return;
  const int role = ts->pid_is_psi[pid];
  if (role == PSI_PAT && s[0] == 0x00) association_section(ts, s, n);
  else if (role == PSI_MAP && s[0] == 0x02) map_section(ts, pid, s, n);
}

// Appends data to the section being assembled; hands complete sections on,
// and starts the following ones. Returns when the data is used up, stuffing
// begins, or a section length is impossible.
void gather(Transport_Stream *ts, int pid, Section_Buffer &sb, const unsigned char *d, size_t n) {
  while (n > 0 && sb.active) {
    if (sb.data.empty() && d[0] == 0xFF) {  // stuffing up to the end of the packet
      sb.active = false;
      return;
    }
    size_t want = 3;
    if (sb.data.size() >= 3) want = 3 + (((sb.data[1] & 0x0F) << 8) | sb.data[2]);
    // A long-form section has 5 header bytes and the CRC after its length.
    if (want > static_cast<size_t>(MAX_SECTION) || (sb.data.size() >= 3 && want < MIN_SECTION)) {
      sb.active = false;
      sb.data.clear();
      return;
    }
    size_t k = want - sb.data.size();
    if (k > n) k = n;
    sb.data.insert(sb.data.end(), d, d + k);
    d += k;
    n -= k;
    if (sb.data.size() == want && want > 3) {
      // The section read last from this PID once more: what it told is
      // known (its outcome depends on its bytes and on the tables, which
      // only a new generation changes in a way that matters for it).
      if (sb.generation == ts->psi_generation && sb.data == sb.last) {
        sb.data.clear();
        continue;
      }
      const uint64_t generation = ts->psi_generation;
      sb.last.swap(sb.data);
      sb.data.clear();
      // Copy out first: reading the section may change the PID roles and
      // with them the set of section buffers.
      const std::vector<unsigned char> done(sb.last);
      section(ts, pid, done.data(), done.size());
      // Reading it may have ended this PID's role (and erased sb).
      auto it = ts->sections.find(pid);
      if (it == ts->sections.end()) return;
      it->second.generation = generation;
    } else if (sb.data.size() < want) {
      return;  // continues in the next packet
    }
  }
}

}  // namespace

uint32_t Section_CRC(const unsigned char *data, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = (c << 8) ^ CRC_TABLE.t[((c >> 24) ^ data[i]) & 0xFF];
  return c;
}

void Psi_Reset(Transport_Stream *ts) {
  ts->psi_generation += 1;
  ts->pid_is_psi.assign(PID_COUNT, 0);
  ts->pid_is_psi[PAT_PID] = PSI_PAT;
  for (const Program &p : ts->programs) {
    if (p.pmt_pid > PAT_PID && p.pmt_pid < PID_COUNT) ts->pid_is_psi[p.pmt_pid] = PSI_MAP;
  }
  for (auto it = ts->sections.begin(); it != ts->sections.end();) {
    if (ts->pid_is_psi[it->first] == 0)
      it = ts->sections.erase(it);
    else
      ++it;
  }
}

void Psi_Packet(Transport_Stream *ts, int pid, int cc, bool pusi, const unsigned char *data,
                size_t n) {
  Section_Buffer &sb = ts->sections[pid];
  if (sb.last_cc >= 0) {
    if (cc == sb.last_cc) return;  // duplicate
    if (cc != ((sb.last_cc + 1) & 0x0F)) {
      sb.active = false;  // a gap: the section in progress is lost
      sb.data.clear();
    }
  }
  sb.last_cc = cc;
  if (n == 0) return;
  if (!pusi) {
    gather(ts, pid, sb, data, n);
    return;
  }
  const size_t pointer = data[0];
  if (1 + pointer > n) {
    sb.active = false;
    sb.data.clear();
    return;
  }
  // The bytes before the pointer end the section in progress.
  if (pointer > 0) gather(ts, pid, sb, data + 1, pointer);
  auto it = ts->sections.find(pid);
  if (it == ts->sections.end()) return;
  Section_Buffer &fresh = it->second;
  fresh.data.clear();
  fresh.active = true;
  gather(ts, pid, fresh, data + 1 + pointer, n - 1 - pointer);
}

Choice Choose_Video(const std::vector<Program> &programs, bool table_known, int wanted) {
  Choice c;
  if (!table_known) return c;
  for (const Program &p : programs) {
    if (wanted > 0 && p.number != wanted) continue;
    if (!p.map_known) return c;  // undecided
    if (wanted > 0 || p.video_pid != NO_PID) {
      c.decided = true;
      c.video_pid = p.video_pid;
      return c;
    }
  }
  c.decided = true;  // no program with video (or not the one asked for)
  return c;
}

}  // namespace transport
