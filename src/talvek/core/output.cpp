#include "talvek/output.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace talvek {

// ---------------------------------------------------------------------------------------------
// Text picture

namespace {

const char* const kWire = "─";
const char* const kControl = "●";
const char* const kFlip = "⊕";
const char* const kSwap = "×";
const char* const kCrossing = "┼";
const char* const kConnector = "│";

// Display width of UTF-8 text: one column per code point.
int width(const std::string& s) {
  return int(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string repeat(const char* piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

bool self_inverse(GateKind kind) {
  switch (kind) {
    case GateKind::I: case GateKind::BARRIER: case GateKind::H: case GateKind::X: case GateKind::Y:
    case GateKind::Z: case GateKind::CNOT: case GateKind::SWAP: case GateKind::Toffoli: return true;
    default: return false;
  }
}

// "RZ(0.5)", "U3(0.1,0.2,0.3)†": the name, angles to four significant digits, a dagger mark
// where the inverse differs from the gate.
std::string gate_label(const Gate& g) {
  const GateInfo& info = gate_info(g.kind);
  std::string label = info.name;
  for (int i = 0; i < info.num_params; ++i) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.4g", g.params[i]);
    label += (i ? "," : "(") + std::string(buffer) + (i + 1 == info.num_params ? ")" : "");
  }
  if (g.dagger && !self_inverse(g.kind)) label += "†";
  return label;
}

// What the gate shows on each of its wires.
std::vector<std::pair<QubitId, std::string>> gate_cells(const Gate& g) {
  std::vector<std::pair<QubitId, std::string>> cells;
  for (const QubitId& c : g.controls) cells.emplace_back(c, kControl);
  const std::vector<QubitId>& q = g.qubits;
  switch (g.kind) {
    case GateKind::CNOT:
    case GateKind::Toffoli:
      for (size_t i = 0; i + 1 < q.size(); ++i) cells.emplace_back(q[i], kControl);
      cells.emplace_back(q.back(), kFlip);
      break;
    case GateKind::X: cells.emplace_back(q[0], g.controls.empty() ? "X" : kFlip); break;
    case GateKind::SWAP:
      for (const QubitId& t : q) cells.emplace_back(t, kSwap);
      break;
    case GateKind::CR:
      cells.emplace_back(q[0], kControl);
      cells.emplace_back(q[1], gate_label(g));
      break;
    case GateKind::Measure: cells.emplace_back(q[0], "M→" + qubit_text(g.cbit, 'c')); break;
    case GateKind::BARRIER: cells.emplace_back(q[0], "║"); break;
    case GateKind::Oracle:
      if (q.empty() && !cells.empty()) cells.back().second = gate_label(g);  // a controlled phase
      for (size_t i = 0; i < q.size(); ++i)
        cells.emplace_back(q[i], q.size() == 1 ? gate_label(g) : gate_label(g) + ":" + std::to_string(i));
      break;
    default:
      for (const QubitId& t : q) cells.emplace_back(t, gate_label(g));
  }
  return cells;
}

using Span = std::pair<int, int>;  // first and last wire joined by a connector

struct Column {
  int width = 1;
  std::map<int, std::string> cells;  // wire -> label
  std::vector<Span> spans;           // disjoint (a column's gates share no wire), ascending
};

// Packs the gates into columns: each goes to the first column after everything already placed
// on the wires it spans, so every wire still reads in execution order.
std::vector<Column> layout(const std::vector<Gate>& gates, const std::map<QubitId, int>& wire_of) {
  std::vector<Column> columns;
  std::vector<int> next_free(wire_of.size(), 0);
  for (const Gate& g : gates) {
    auto cells = gate_cells(g);
    if (cells.empty()) continue;
    int top = int(wire_of.size()), bottom = -1;
    for (const auto& cell : cells) {
      top = std::min(top, wire_of.at(cell.first));
      bottom = std::max(bottom, wire_of.at(cell.first));
    }
    int at = 0;
    for (int w = top; w <= bottom; ++w) at = std::max(at, next_free[w]);
    for (int w = top; w <= bottom; ++w) next_free[w] = at + 1;
    if (at == int(columns.size())) columns.emplace_back();
    Column& column = columns[at];
    for (const auto& [qubit, label] : cells) {
      column.cells[wire_of.at(qubit)] = label;
      column.width = std::max(column.width, width(label));
    }
    if (bottom > top) column.spans.emplace_back(top, bottom);
  }
  for (Column& column : columns) std::sort(column.spans.begin(), column.spans.end());
  return columns;
}

// The column's text on wire `w`, or on the gap below wire `w` when `gap`. `span` is the column's
// first span not above wire w (or none): the wires are drawn top to bottom, each caller's cursor
// moving down the spans once, so a picture costs time in proportion to its size.
std::string column_text(const Column& column, int w, bool gap, const Span* span) {
  const int center = (column.width - 1) / 2;  // where a one-character cell sits
  auto joined = [&](int from, int to) { return span && span->first <= from && to <= span->second; };
  if (gap) {
    return joined(w, w + 1) ? std::string(size_t(center), ' ') + kConnector + std::string(size_t(column.width - center - 1), ' ')
                            : std::string(size_t(column.width), ' ');
  }
  auto cell = column.cells.find(w);
  if (cell != column.cells.end()) {
    const int left = (column.width - width(cell->second)) / 2;
    return repeat(kWire, left) + cell->second + repeat(kWire, column.width - width(cell->second) - left);
  }
  if (joined(w, w)) return repeat(kWire, center) + kCrossing + repeat(kWire, column.width - center - 1);
  return repeat(kWire, column.width);
}

void trim_right(std::string& line) { line.erase(line.find_last_not_of(' ') + 1); }

// Every wire line and every gap line crosses every column, so the picture grows with wires times
// columns: refuse one that memory cannot hold (up to 3 bytes a character here, 2 more in the
// caller's copy) before drawing it.
void check_picture_size(int wires, const std::vector<Column>& columns, int prefix, int line_length) {
  double columns_width = 0;
  for (const Column& column : columns) columns_width += 2 + column.width;
  const double lines = 1 + columns_width / std::max(line_length - prefix, 1);
  check_allocation(5.0 * 2 * wires * (columns_width + lines * (prefix + 1)),
                   "the picture of " + std::to_string(columns.size()) + " columns on " + std::to_string(wires) + " wires");
}

}  // namespace

std::string text_picture(const std::vector<Gate>& gates, int line_length) {
  std::map<QubitId, int> wire_of;
  for (const Gate& g : gates)
    for (const QubitId& q : g.touched()) wire_of.emplace(q, 0);
  if (wire_of.empty()) return "";
  std::vector<std::string> names;
  for (auto& [qubit, wire] : wire_of) {
    wire = int(names.size());
    names.push_back(qubit_text(qubit, 'q'));
  }
  size_t name_width = 0;
  for (const std::string& n : names) name_width = std::max(name_width, n.size());
  const std::vector<Column> columns = layout(gates, wire_of);
  const int wires = int(names.size()), prefix = int(name_width) + 2;
  check_picture_size(wires, columns, prefix, line_length);

  std::string out;
  size_t first = 0;
  do {
    // As many columns as fit (at least one), each drawn after two wire characters, and one wire
    // character closing the line.
    int used = prefix + 1 + (columns.empty() ? 0 : 2 + columns[first].width);
    size_t last = first + 1;
    while (last < columns.size() && used + 2 + columns[last].width <= line_length) used += 2 + columns[last++].width;
    if (!out.empty()) out += "\n\n";
    std::vector<size_t> span_cursor(last - first, 0);
    for (int w = 0; w < wires; ++w) {
      std::string wire = names[w] + std::string(name_width - names[w].size(), ' ') + ": ";
      std::string gap(size_t(prefix), ' ');
      for (size_t c = first; c < last && c < columns.size(); ++c) {
        const std::vector<Span>& spans = columns[c].spans;
        size_t& at = span_cursor[c - first];
        while (at < spans.size() && spans[at].second < w) ++at;
        const Span* span = at < spans.size() ? &spans[at] : nullptr;
        wire += repeat(kWire, 2) + column_text(columns[c], w, false, span);
        gap += "  " + column_text(columns[c], w, true, span);
      }
      wire += kWire;
      out += wire;
      trim_right(gap);
      if (w + 1 < wires) out += "\n" + gap + "\n";
    }
    first = last;
  } while (first < columns.size());
  return out;
}

// ---------------------------------------------------------------------------------------------
// CorvaneIR

namespace {

std::string qubit_list_text(const std::vector<QubitId>& qubits, char prefix, const char* separator) {
  std::string out;
  for (size_t i = 0; i < qubits.size(); ++i) out += (i ? separator : "") + qubit_text(qubits[i], prefix);
  return out;
}

std::string complex_text(cd z) { return number_text(z.real()) + "," + number_text(z.imag()); }

// " MATRIX r,i ..." (row-major) or " PERMUTATION row:r,i ..." (column j goes to `row`).
std::string oracle_data(const OracleMatrix& oracle) {
  std::string out;
  if (oracle.permutation.empty()) {
    out = " MATRIX";
    for (const cd& z : oracle.matrix) out += " " + complex_text(z);
  } else {
    out = " PERMUTATION";
    for (size_t c = 0; c < oracle.permutation.size(); ++c)
      out += " " + std::to_string(oracle.permutation[c]) + ":" + complex_text(oracle.phases[c]);
  }
  return out;
}

// The most bytes instruction(g) writes, with its line break: a number takes at most 24
// characters, a qubit's name 24.
double instruction_bytes(const Gate& g) {
  constexpr double kNumber = 24, kName = 24;
  double bytes = 64 + (kNumber + 1) * 3 + (kName + 1) * double(g.controls.size() + g.qubits.size());
  if (g.kind == GateKind::Oracle) {
    const double dim = std::ldexp(1.0, g.oracle->num_qubits);
    bytes += g.oracle->permutation.empty() ? dim * dim * (2 * kNumber + 2) : dim * (2 * kNumber + 24);
  }
  return bytes;
}

std::string instruction(const Gate& g) {
  if (g.kind == GateKind::Measure) return "MEASURE " + qubit_text(g.qubits[0], 'q') + " " + qubit_text(g.cbit, 'c');
  std::string out;
  if (!g.controls.empty()) out += "CTRL(" + qubit_list_text(g.controls, 'q', ",") + ") ";
  if (g.dagger) out += "DAG ";
  const GateInfo& info = gate_info(g.kind);
  out += info.name;
  for (int i = 0; i < info.num_params; ++i)
    out += (i ? "," : "(") + number_text(g.params[i]) + (i + 1 == info.num_params ? ")" : "");
  if (!g.qubits.empty()) out += " " + qubit_list_text(g.qubits, 'q', " ");
  if (g.kind == GateKind::Oracle) out += oracle_data(*g.oracle);
  return out;
}

}  // namespace

std::string to_corvaneir(const std::vector<Gate>& gates, const Machine& machine) {
  for (const Gate& g : gates) {
    for (const QubitId& q : g.touched()) machine.check_qubit(q);
    if (g.kind == GateKind::Measure) machine.check_cbit(g.cbit);
  }
  // A dense oracle writes its whole matrix at every use: refuse a text memory cannot hold (twice:
  // the caller gets a copy) before writing any of it.
  double bytes = 64;
  for (const Gate& g : gates) bytes += instruction_bytes(g);
  check_allocation(2 * bytes, "the CorvaneIR text of " + count_text(double(gates.size())) + " instructions");
  std::string out = "CORVANEIR 1\nQUBITS " + std::to_string(machine.num_qubits()) + "\nCBITS " +
                    std::to_string(machine.num_cbits()) + "\n";
  for (const Gate& g : gates) out += instruction(g) + "\n";
  return out;
}

}  // namespace talvek
