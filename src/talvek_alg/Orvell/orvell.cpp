// orvell: association-rule mining. Every item's transactions are found by an amplitude-
// amplification search over the encoded transaction table; larger item sets are joined level by
// level from them, and each frequent item set yields rules with a one-item effect.
//
// The methods call one another through `self`, as Python methods do, so a caller may substitute
// any of them on the object or the class; the machines, the drawing and the conversion are
// looked up in the module (or the framework's core module) when they are used.
#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "talvek/python.hpp"
#include "talvek_alg/common/arrays.hpp"
#include "talvek_alg/common/circuit.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using namespace talvek_alg;
using talvek::Circuit;
using talvek::GateKind;
using talvek::QubitId;

namespace {

const char* const kOutOfFormat = "The data in the file is out of format, please change the data and then try again!";
const char* const kNoRule =
    "The data in the file could not mine any rules to satisfy\n"
    "the conditions of supporting greater than the min_support {}\n"
    "and confidence greater than the min_conf {}!\n"
    "You can change the data in the file or decrease the min_support and the min_conf,\n"
    "then try again!";
const char* const kTaskName = "QML_orvell";

// Register widths and offsets are read as machine integers no larger than the largest register,
// so offset arithmetic cannot overflow and nothing is sized by an absurd width.
constexpr int64_t kWidthLimit = talvek::kMaxAllocation + 1;

int64_t width_of(py::handle value, const char* what) { return talvek::int_arg(value, what, kWidthLimit); }
int64_t width_attr(const py::object& self, const char* name) { return width_of(self.attr(name), name); }

// qlist[position + offset], as Python indexes the list.
QubitId qubit_at(const Qubits& qlist, int64_t position, int64_t offset) { return py_item(qlist, position + offset); }

Qubits qubit_range(const Qubits& qlist, int64_t position, int64_t count) {
  Qubits out;
  for (int64_t i = 0; i < count; ++i) out.push_back(qubit_at(qlist, position, i));
  return out;
}

// 2 ** width - 1 - value, on Python integers.
py::object complement(int64_t width, py::handle value) {
  return py_sub(py_sub(py_pow(py::int_(2), py::int_(width)), py::int_(1)), value);
}

// The base-2 digits of a Python integer, most significant first, "0b" removed.
std::string binary_digits(py::handle number) {
  return py::str(builtin("bin")(number).attr("replace")("0b", ""));
}

// `a, b = pair` of a two-element result.
std::pair<py::object, py::object> unpack_pair(py::handle pair) {
  py::tuple items = py::tuple(py::reinterpret_borrow<py::object>(pair));
  if (items.size() != 2)
    throw py::value_error(items.size() > 2 ? "too many values to unpack (expected 2)"
                                           : "not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
  return {items[0], items[1]};
}

// The integers of an item set (its codes) or of a transaction-index list.
std::vector<int64_t> int_list(py::handle values, const char* what) {
  std::vector<int64_t> out;
  for (py::handle value : values) out.push_back(talvek::int_arg(value, what));
  return out;
}

std::vector<int64_t> codes_of(py::handle itemset) { return int_list(itemset, "item code"); }

// ---------------------------------------------------------------------------------------------
// Object and transaction coding

// A threshold outside [0, 1]. NaN fails both comparisons yet would keep every item set and rule
// out (every support and confidence compares false with it), so it is refused with the others: of
// the values that compare with numbers, only NaN differs from itself. A NaN of another kind
// raises in a comparison instead (a Decimal's, sympy's), so it is known by its value as a real
// number first.
void check_threshold(const py::object& value, const char* message) {
  const RealReading reading = read_real(value);
  if ((reading.real && std::isnan(reading.value)) || py_compare(value, py::int_(0), Py_LT) ||
      py_compare(value, py::int_(1), Py_GT) || py_compare(value, value, Py_NE))
    throw py::value_error(message);
}

void construct(py::object self, py::object transaction_data, py::object min_support, py::object min_conf) {
  check_threshold(min_support, "min_support must be between 0 and 1");
  check_threshold(min_conf, "min_conf must be between 0 and 1");
  self.attr("transaction_data") = transaction_data;
  py::object information = self.attr("_get_information")(transaction_data);
  self.attr("information") = information;
  const char* parts[] = {"transaction_number", "items_length", "items", "items_dict", "transaction_matrix"};
  for (int i = 0; i < 5; ++i) self.attr(parts[i]) = information[py::int_(i)];
  py::object bits = self.attr("_get_qubit_number");
  self.attr("items_qubit_number") = bits(py_sub(self.attr("items_length"), py::int_(1)));
  self.attr("transaction_qubit_number") = bits(py_sub(self.attr("transaction_number"), py::int_(1)));
  self.attr("index_qubit_number") = py_add(self.attr("items_qubit_number"), self.attr("transaction_qubit_number"));
  self.attr("digit_qubit_number") = bits(builtin("max")(self.attr("items")));
  self.attr("number_qubits") = py_add(
      py_add(py_mul(py::int_(2), self.attr("index_qubit_number")), self.attr("digit_qubit_number")), py::int_(2));
  self.attr("min_support") = min_support;
  self.attr("min_conf") = min_conf;
}

py::tuple get_information(py::object, py::object transaction_data) {
  const py::int_ transaction_number(py::len(transaction_data));
  py::set distinct;
  for (py::handle transaction : transaction_data)
    for (py::handle name : transaction) distinct.add(name);
  py::list names = builtin("sorted")(distinct);
  const size_t items_length = names.size();
  py::dict items_dict;
  py::list codes;
  for (size_t i = 0; i < items_length; ++i) {
    items_dict[py::int_(i + 1)] = names[i];
    codes.append(py::int_(i + 1));
  }
  py::tuple items(codes);
  py::list matrix;
  for (py::handle transaction : transaction_data) {
    py::list row(items);  // a new list each row
    for (size_t i = 0; i < items_length; ++i) {
      const int present = PySequence_Contains(transaction.ptr(), names[i].ptr());
      if (present < 0) throw py::error_already_set();
      if (!present) row[i] = py::int_(0);
    }
    matrix.append(row);
  }
  return py::make_tuple(transaction_number, py::int_(items_length), items, items_dict, matrix);
}

// floor(log2(number) + 1); whatever goes wrong is the table's fault.
py::object get_qubit_number(py::object, py::object number) {
  try {
    py::object math = module_attr("math");
    return math.attr("floor")(py_add(math.attr("log")(number, 2), py::int_(1)));
  } catch (py::error_already_set&) {
    throw py::value_error(kOutOfFormat);
  }
}

py::list create_c1(py::object, py::object data_set) {
  py::list candidates;
  py::set seen;
  for (py::handle row : data_set)
    for (py::handle entry : row)
      if (!seen.contains(entry) && py_compare(entry, py::int_(0), Py_NE)) {
        seen.add(entry);
        candidates.append(py::make_tuple(entry));
      }
  return candidates;
}

// ---------------------------------------------------------------------------------------------
// Search-step circuits

// X on qlist[position + j] for every 1 digit j of number's base-2 text (digit 0 the last).
// Padding the text with zeros up to qubit_number adds no gate.
py::object get_number_circuit(py::object, py::object qlist, py::object position, py::object number,
                              py::object qubit_number) {
  const Qubits qubits = talvek::qubit_list_arg(qlist);
  const int64_t start = width_of(position, "position");
  talvek::int_arg(qubit_number, "qubit_number");
  const std::string digits = binary_digits(number);
  return build_circuit([&](Circuit& c) {
    for (size_t j = 0; j < digits.size(); ++j)
      if (digits[digits.size() - 1 - j] == '1') add_gate(c, GateKind::X, {qubit_at(qubits, start, int64_t(j))});
  });
}

// Table lookup: for every cell, the X patterns that select it, then its entry XORed into the
// digit register under the control of all index qubits, then the patterns again.
py::object encode_circuit(py::object self, py::object qlist, py::object position, py::object index_qubit_number,
                          py::object items_length, py::object transaction_number) {
  const Qubits qubits = talvek::qubit_list_arg(qlist);
  const int64_t start = width_of(position, "position");
  const py::list control_qubit = talvek::qubit_list(qubit_range(qubits, start, width_of(index_qubit_number, "index_qubit_number")));
  const py::object information_position = py_add(position, index_qubit_number);
  const py::object iq = self.attr("items_qubit_number"), tq = self.attr("transaction_qubit_number");
  const py::object digits = self.attr("digit_qubit_number"), matrix = self.attr("transaction_matrix");
  const py::object number_circuit = self.attr("_get_number_circuit");
  const py::object transaction_position = py_add(position, iq);
  const int64_t rows = talvek::int_arg(transaction_number, "transaction_number");
  const int64_t columns = talvek::int_arg(items_length, "items_length");
  const int64_t item_width = width_of(iq, "items_qubit_number"), transaction_width = width_of(tq, "transaction_qubit_number");
  Circuit c;
  for (int64_t n = 0; n < rows; ++n) {
    const py::object t_x_cir = number_circuit(qlist, transaction_position, complement(transaction_width, py::int_(n)), tq);
    for (int64_t m = 0; m < columns; ++m) {
      const py::object item_x_cir = number_circuit(qlist, position, complement(item_width, py::int_(m)), iq);
      talvek::append_object(c, item_x_cir);
      talvek::append_object(c, t_x_cir);
      const py::object entry = matrix[py::int_(n)][py::int_(m)];
      talvek::append_object(c, number_circuit(qlist, information_position, entry, digits).attr("control")(control_qubit));
      talvek::append_object(c, t_x_cir);
      talvek::append_object(c, item_x_cir);
    }
  }
  return talvek::wrap(std::move(c));
}

// Flips the qubit after the digit register when the register holds target_number.
py::object query_circuit(py::object self, py::object qlist, py::object position, py::object target_number) {
  const Qubits qubits = talvek::qubit_list_arg(qlist);
  const int64_t start = width_of(position, "position");
  const py::object digits = self.attr("digit_qubit_number");
  const int64_t width = width_of(digits, "digit_qubit_number");
  const py::object pattern =
      self.attr("_get_number_circuit")(qlist, position, py_sub(complement(width, py::int_(0)), target_number), digits);
  Circuit c;
  talvek::append_object(c, pattern);
  add_controlled(c, GateKind::X, {qubit_at(qubits, start, width)}, qubit_range(qubits, start, width));
  talvek::append_object(c, pattern);
  return talvek::wrap(std::move(c));
}

py::object transfer_to_phase(py::object, py::object qlist, py::object position) {
  const Qubits qubits = talvek::qubit_list_arg(qlist);
  const int64_t flag = width_of(position, "position");
  return build_circuit([&](Circuit& c) {
    add_controlled(c, GateKind::U1, {qubit_at(qubits, flag, 1)}, {qubit_at(qubits, flag, 0)}, M_PI);
  });
}

// Lookup, test, phase, test undone, lookup undone: the cells holding locating_number change sign.
py::object oracle_cir(py::object self, py::object qlist, py::object position, py::object locating_number) {
  const py::object index_qubits = self.attr("index_qubit_number");
  const py::object u_cir = self.attr("_encode_circuit")(qlist, position, index_qubits, self.attr("items_length"),
                                                         self.attr("transaction_number"));
  const py::object digit_position = py_add(position, index_qubits);
  const py::object s_cir = self.attr("_query_circuit")(qlist, digit_position, locating_number);
  const py::object transfer_cir =
      self.attr("_transfer_to_phase")(qlist, py_add(digit_position, self.attr("digit_qubit_number")));
  Circuit c;
  for (const py::object& part : {u_cir, s_cir, transfer_cir, s_cir.attr("dagger")(), u_cir.attr("dagger")()})
    talvek::append_object(c, part);
  return talvek::wrap(std::move(c));
}

// Inversion about the mean on the coin register (up to a global sign), then coin qubit i and
// index qubit i exchanged for every i.
py::object coin_cir(py::object self, py::object qlist, py::object position) {
  const Qubits qubits = talvek::qubit_list_arg(qlist);
  const int64_t start = width_of(position, "position");
  const int64_t index_qubits = width_attr(self, "index_qubit_number");
  const int64_t phase = 1 + 2 * index_qubits + width_attr(self, "digit_qubit_number");
  return build_circuit([&](Circuit& c) {
    const Qubits coin = qubit_range(qubits, start, index_qubits);
    for (const QubitId& q : coin) {
      add_gate(c, GateKind::H, {q});
      add_gate(c, GateKind::X, {q});
    }
    Circuit control_cir;
    add_gate(control_cir, GateKind::U1, {qubit_at(qubits, start, phase)}, M_PI);
    c.append(control_cir.control(coin));
    for (int64_t i = 0; i < index_qubits; ++i) {
      add_gate(c, GateKind::X, {coin[size_t(i)]});
      add_gate(c, GateKind::H, {coin[size_t(i)]});
      add_gate(c, GateKind::SWAP, {coin[size_t(i)], qubit_at(qubits, start, i + index_qubits)});
    }
  });
}

py::object gk_cir(py::object self, py::object qlist, py::object position, py::object locating_number) {
  const py::object oracle = self.attr("_oracle_cir")(qlist, py_add(position, self.attr("index_qubit_number")), locating_number);
  const py::object coin = self.attr("_coin_cir")(qlist, position);
  Circuit c;
  talvek::append_object(c, oracle);
  talvek::append_object(c, coin);
  return talvek::wrap(std::move(c));
}

// ---------------------------------------------------------------------------------------------
// Search runs, circuit output and decoding

// The absolute, normalised form of file_name; its folder is created when missing.
py::object absolute_in_folder(const py::object& file_name) {
  const py::object path = module_attr("os").attr("path");
  const py::object absolute = path.attr("abspath")(file_name);
  const py::object folder = path.attr("split")(absolute)[py::int_(0)];
  if (!truthy(path.attr("exists")(folder))) module_attr("os").attr("makedirs")(folder);
  return absolute;
}

py::object draw(const py::object& program, const py::object& filename) {
  return module_attr("draw_qprog")(program, py::arg("filename") = filename, py::arg("line_length") = 100);
}

void write_text(const py::object& path, const py::object& text) {
  py::object file = builtin("open")(path, "w");
  try {
    file.attr("write")(text);
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
}

// The search program as a text picture or CorvaneIR text, printed and/or written as asked.
void circuit_output(const py::object& self, const py::object& program, const py::object& show,
                    const py::object& file_name) {
  const bool named = truthy(file_name);
  if (show.is_none()) {
    if (named) draw(program, absolute_in_folder(file_name));
  } else if (py_compare(show, py::str("Picture"), Py_EQ)) {
    py::print(draw(program, named ? absolute_in_folder(file_name) : py::str("QCircuitTextPic.txt")));
  } else if (py_compare(show, py::str("CorvaneIR"), Py_EQ)) {
    const py::object text = module_attr("convert_qprog_to_corvaneir")(program, self.attr("machine"));
    if (named) {
      const py::object path = absolute_in_folder(file_name);
      py::print(text);
      write_text(path, text);
    } else {
      write_text(py::str("CorvaneIR.txt"), text);
    }
  } else {
    raise_error(PyExc_NameError, "Method is not recognized! Choose one method from 'Picture','CorvaneIR'.");
  }
}

py::object iter_cir(py::object self, py::object qlist, py::object, py::object position, py::object locating_number,
                    py::object iter_number, py::object show, py::object file_name, py::object machine_type) {
  const Qubits qubits = talvek::qubit_list_arg(qlist);
  const int64_t start = width_of(position, "position");
  const int64_t index_qubits = width_attr(self, "index_qubit_number");
  const int64_t flag = 2 * index_qubits + width_attr(self, "digit_qubit_number");
  Circuit prog;
  add_on_each(prog, GateKind::H, qubit_range(qubits, start + index_qubits, index_qubits));
  add_gate(prog, GateKind::X, {qubit_at(qubits, start, flag)});
  add_gate(prog, GateKind::H, {qubit_at(qubits, start, flag)});
  add_gate(prog, GateKind::X, {qubit_at(qubits, start, flag + 1)});
  const py::object step = self.attr("_gk_cir")(qlist, position, locating_number);
  const int64_t steps = talvek::int_arg(iter_number, "_iter_number");
  for (int64_t i = 0; i < steps; ++i) talvek::append_object(prog, step);
  const Qubits measured = qubit_range(qubits, 0, index_qubits);
  const py::object program = talvek::wrap_program(std::move(prog));
  const py::object machine = self.attr("machine");
  py::object result;
  if (py_compare(machine_type, py::str("CPU"), Py_EQ)) {
    result = machine.attr("prob_run_dict")(program, talvek::qubit_list(measured));
  } else {
    py::list addresses;
    for (int64_t i = 0; i < index_qubits; ++i) addresses.append(py::int_(i));
    result = machine.attr("full_amplitude_pmeasure")(program, addresses, kTaskName);
  }
  if (py_compare(locating_number, py::int_(1), Py_EQ)) circuit_output(self, program, show, file_name);
  return result;
}

py::object iter_number(py::object self) {
  const int64_t index_qubits = talvek::int_arg(self.attr("index_qubit_number"), "index_qubit_number");
  if (index_qubits > 1023) raise_error(PyExc_OverflowError, "int too large to convert to float");
  // 2 ** I as a double; below -1074 it is 0 whatever I is, so I is clamped into int's range
  const double power = std::ldexp(1.0, int(std::max<int64_t>(index_qubits, -2000)));
  const double estimate = std::floor(M_PI * std::sqrt(power) / 2);
  py::object count = steal_result(PyLong_FromDouble(estimate));
  if (py_compare(py_mod(count, py::int_(2)), py::int_(0), Py_EQ)) count = py_add(count, py::int_(1));
  if (py_compare(count, py::int_(9), Py_GE)) count = py_sub(count, py::int_(4));
  return count;
}

// Probabilities are compared at 4 decimals. After a long simulation, probabilities that are equal
// in exact arithmetic differ in their last bits, and where they sit on a rounding boundary (1/32
// is 0.03125) plain rounding would send them to both sides; within this distance of a boundary a
// probability rounds as the boundary itself does.
constexpr double kBoundaryTolerance = 1e-10;

double rounded_probability(double p, const py::object& round) {
  const double boundary = (std::floor(p * 1e4) + 0.5) / 1e4;
  if (std::fabs(p - boundary) <= kBoundaryTolerance) p = boundary;
  return round(p, 4).cast<double>();
}

py::object get_result(py::object self, py::object qlist, py::object clist, py::object position, py::object locating_number,
                      py::object iter_number, py::object show, py::object file_name, py::object machine_type) {
  const py::object result =
      self.attr("_iter_cir")(qlist, clist, position, locating_number, iter_number, show, file_name, machine_type);
  const py::object round = builtin("round");
  std::vector<double> rounded;
  for (py::handle p : result.attr("values")())
    rounded.push_back(rounded_probability(talvek::angle_arg(p, "probability"), round));
  if (rounded.empty()) throw py::value_error("zero-size array to reduction operation maximum which has no identity");
  // numpy's maximum: NaN if any value is NaN, which then equals nothing
  const bool any_nan = std::any_of(rounded.begin(), rounded.end(), [](double v) { return std::isnan(v); });
  const double largest = *std::max_element(rounded.begin(), rounded.end());
  py::list positions;
  for (size_t k = 0; k < rounded.size() && !any_nan; ++k)
    if (rounded[k] == largest) positions.append(py::int_(k));
  return self.attr("_get_index")(positions);
}

// Basis-state values to cells: the first transaction_qubit_number of the index_qubit_number
// base-2 digits give the transaction, the rest the item.
py::list get_index(py::object self, py::object index) {
  const py::int_ width(width_attr(self, "index_qubit_number"));
  const py::int_ transaction_width(width_attr(self, "transaction_qubit_number"));
  const py::object parse = builtin("int");
  py::list cells;
  for (py::handle value : index) {
    const py::object digits = py::str(binary_digits(value)).attr("zfill")(width);
    cells.append(py::make_tuple(parse(digits[py::slice(py::none(), transaction_width, py::none())], 2),
                                parse(digits[py::slice(transaction_width, py::none(), py::none())], 2)));
  }
  return cells;
}

// ---------------------------------------------------------------------------------------------
// Frequent item sets, rules and the mining run

// The distinct transactions among `cells` whose cell lies inside the table and holds `code`, in
// the order returned. The most probable cells are those that hold the item only while the search
// has not overshot; cells outside the table, or holding another item, are never the item's.
py::list holding_transactions(const py::object& self, const py::object& cells, const py::object& code) {
  const int64_t rows = talvek::int_arg(self.attr("transaction_number"), "transaction_number");
  const int64_t columns = talvek::int_arg(self.attr("items_length"), "items_length");
  const py::object matrix = self.attr("transaction_matrix");
  std::set<int64_t> seen;
  py::list transactions;
  for (py::handle cell : cells) {
    const auto [row, column] = unpack_pair(cell);
    const int64_t n = talvek::int_arg(row, "transaction_index"), m = talvek::int_arg(column, "item_index");
    if (n < 0 || n >= rows || m < 0 || m >= columns || seen.count(n) != 0) continue;
    if (!py_compare(matrix[py::int_(n)][py::int_(m)], code, Py_EQ)) continue;
    seen.insert(n);
    transactions.append(row);
  }
  return transactions;
}

// A search that overshoots leaves no holding cell among the most probable ones; one more search
// with a single amplification round (3 steps) then finds them, as with at most half the cells
// marked the marked cells end at least as probable as the others.
constexpr int kRetrySteps = 3;

py::tuple find_f1(py::object self, py::object qlist, py::object clist, py::object position, py::object c1,
                  py::object show, py::object file_name, py::object machine_type) {
  const py::object steps = self.attr("_iter_number")();
  std::vector<std::pair<py::object, py::list>> found;
  for (py::handle itemset : c1) {
    const py::object code = itemset[py::int_(0)];
    py::list held = holding_transactions(
        self, self.attr("_get_result")(qlist, clist, position, code, steps, show, file_name, machine_type), code);
    if (held.empty())
      held = holding_transactions(self,
                                  self.attr("_get_result")(qlist, clist, position, code, kRetrySteps, py::none(),
                                                           py::str(""), machine_type),
                                  code);
    found.emplace_back(py::reinterpret_borrow<py::object>(itemset), held);
  }
  const py::object transaction_number = self.attr("transaction_number"), min_support = self.attr("min_support");
  py::list level;
  py::dict records;
  for (const auto& [itemset, held] : found) {
    const py::object support = py_truediv(py::int_(held.size()), transaction_number);
    if (py_compare(support, min_support, Py_GE)) {
      records[itemset] = py::list(py::make_tuple(held, support));
      level.append(itemset);
    }
  }
  return py::make_tuple(level, records);
}

// One item set of the level being joined: its codes, its sorted first k - 2 codes, and its
// transaction indexes (read from the records when it first joins).
struct JoinMember {
  py::object itemset;
  std::vector<int64_t> codes, prefix;
  std::optional<std::vector<int64_t>> transactions;
};

const std::vector<int64_t>& transactions_of(JoinMember& member, const py::object& records) {
  if (!member.transactions) {
    std::vector<int64_t> indexes = int_list(records[member.itemset][py::int_(0)], "transaction index");
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    member.transactions = std::move(indexes);
  }
  return *member.transactions;
}

py::tuple find_fk(py::object self, py::object k, py::object fk, py::object fk_dict) {
  const int64_t prefix_length = talvek::int_arg(k, "k", int64_t(1) << 62) - 2;
  std::vector<JoinMember> members;
  for (py::handle itemset : fk) {
    JoinMember member{py::reinterpret_borrow<py::object>(itemset), codes_of(itemset), {}, std::nullopt};
    member.prefix = py_slice(member.codes, kOpen, prefix_length);
    std::sort(member.prefix.begin(), member.prefix.end());
    members.push_back(std::move(member));
  }
  const py::object transaction_number = self.attr("transaction_number"), min_support = self.attr("min_support");
  py::list level;
  py::dict records;
  for (size_t i = 0; i < members.size(); ++i)
    for (size_t j = i + 1; j < members.size(); ++j) {
      if (members[i].prefix != members[j].prefix) continue;
      std::vector<int64_t> codes = members[i].codes;
      codes.insert(codes.end(), members[j].codes.begin(), members[j].codes.end());
      std::sort(codes.begin(), codes.end());
      codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
      const std::vector<int64_t>& first = transactions_of(members[i], fk_dict);
      const std::vector<int64_t>& second = transactions_of(members[j], fk_dict);
      std::vector<int64_t> common;
      std::set_intersection(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(common));
      const py::object support = py_truediv(py::int_(common.size()), transaction_number);
      if (!py_compare(support, min_support, Py_GE)) continue;
      const py::tuple candidate = py::tuple(py::cast(codes));
      records[candidate] = py::list(py::make_tuple(py::cast(common), support));
      level.append(candidate);
    }
  return py::make_tuple(level, records);
}

py::tuple fk_result(py::object self, py::object qlist, py::object clist, py::object position, py::object show,
                    py::object file_name, py::object machine_type) {
  const py::object c1 = self.attr("_create_c1")(self.attr("transaction_matrix"));
  auto [level, level_records] =
      unpack_pair(self.attr("_find_f1")(qlist, clist, position, c1, show, file_name, machine_type));
  py::list levels;
  py::dict supports;
  for (int64_t k = 2; py::len(level) > 0; ++k) {
    levels.append(level);
    supports.attr("update")(level_records);
    std::tie(level, level_records) = unpack_pair(self.attr("_find_fk")(py::int_(k), level, level_records));
  }
  return py::make_tuple(levels, supports);
}

py::object conf_x_y(py::object, py::object supp_xy, py::object supp_x) {
  return builtin("round")(py_truediv(supp_xy, supp_x), 2);
}

// Rules from every frequent item set Y with each subset X one item smaller as the cause, in the
// order of Y's level, Y's place in it and X's place in the level below. A cause with support 0
// (possible with min_support 0) has no confidence, and gives no rule.
py::object get_all_conf(py::object self, py::object qlist, py::object clist, py::object position, py::object show,
                        py::object file_name, py::object machine_type) {
  const auto [levels_object, supports] =
      unpack_pair(self.attr("_fk_result")(qlist, clist, position, show, file_name, machine_type));
  // Copies of the levels: the methods called below are the caller's to substitute, and may
  // change the lists they were handed.
  const py::list levels = snapshot(levels_object);
  if (levels.size() < 2) return py::none();
  const py::object min_conf = self.attr("min_conf");
  py::dict rules;
  for (size_t m = 0; m + 1 < levels.size(); ++m) {
    const py::list causes = snapshot(levels[m]);
    std::vector<std::vector<int64_t>> cause_codes;
    for (py::handle x : causes) cause_codes.push_back(codes_of(x));
    for (py::handle y : snapshot(levels[m + 1])) {
      const std::vector<int64_t> y_codes = codes_of(y);
      for (size_t i = 0; i < cause_codes.size(); ++i) {
        const std::vector<int64_t>& x_codes = cause_codes[i];
        const bool included = std::all_of(x_codes.begin(), x_codes.end(), [&](int64_t c) {
          return std::find(y_codes.begin(), y_codes.end(), c) != y_codes.end();
        });
        if (!included) continue;
        const py::object supp_x = supports[causes[i]][py::int_(1)];
        if (py_compare(supp_x, py::int_(0), Py_EQ)) continue;
        const py::object confidence = self.attr("_conf_x_y")(supports[y][py::int_(1)], supp_x);
        if (!py_compare(confidence, min_conf, Py_GE)) continue;
        py::set cause, effect;
        for (py::handle c : causes[i]) cause.add(c);
        for (py::handle c : y)
          if (!cause.contains(c)) effect.add(c);
        rules[self.attr("_get_conf_key")(cause, effect)] = confidence;
      }
    }
  }
  return rules;
}

py::object get_conf_key(py::object self, py::object cause, py::object effect) {
  const py::object items_dict = self.attr("items_dict");
  auto names = [&](const py::object& codes) {
    py::list out;
    for (py::handle code : builtin("sorted")(codes)) out.append(items_dict[code]);
    return py::str(",").attr("join")(out);
  };
  return py_add(py_add(names(cause), py::str("->")), names(effect));
}

py::object run(py::object self, py::object show, py::object file_name, py::object machine_type, py::kwargs kwargs) {
  py::object machine;
  if (py_compare(machine_type, py::str("CPU"), Py_EQ)) {
    // The CPU machine is documented as the core module's, though the star import also binds it here.
    machine = framework_attr("CPUQVM")();
    machine.attr("init_qvm")();
  } else if (py_compare(machine_type, py::str("Zederi"), Py_EQ)) {
    const py::object api_key = kwargs[py::str("api_key")];
    const py::object ip_compute = kwargs[py::str("ip_compute")];
    machine = module_attr("Zederi")();
    machine.attr("init_qvm")(api_key);
    machine.attr("set_zederi_api")(ip_compute);
  } else {
    throw py::type_error("No such mode! Choose one mode from 'CPU','Zederi'.");
  }
  self.attr("machine") = machine;
  const py::object qlist = self.attr("machine").attr("qAlloc_many")(self.attr("number_qubits"));
  const py::object clist = self.attr("machine").attr("cAlloc_many")(self.attr("number_qubits"));
  py::object result = self.attr("_get_all_conf")(qlist, clist, py::int_(0), show, file_name, machine_type);
  if (!truthy(result))
    throw py::value_error(std::string(py::str(py::str(kNoRule).attr("format")(self.attr("min_support"), self.attr("min_conf")))));
  return result;
}

// ---------------------------------------------------------------------------------------------
// Documentation

const char* const kClassDoc = R"doc(Association-rule mining with a quantum search over the transactions.

Association-rule mining finds associations between item sets in large amounts of data: a
shopper who buys milk may also buy bread, and the rule milk->bread says how often that holds.
This class builds on the Apriori algorithm: the transactions that hold each single item are
found by an amplitude-amplification search over the encoded transaction data, larger item sets
are joined level by level from them, and every rule with a one-item effect is returned with its
confidence.

Parameters
----------
transaction_data : list
    The data set: one transaction per line of a comma-separated text file, each element of a
    transaction one item.
min_support : float
    The minimum support, from 0 to 1 (default 0.2).
min_conf : float
    The minimum confidence, from 0 to 1 (default 0.3).
)doc";

const char* const kRunDoc = R"doc(run(self, show=None, file_name='', machine_type='CPU', **kwargs)
--

Mine the rules: the confidence of every rule that reaches min_support and min_conf.

Parameters
----------
show : None, "Picture" or "CorvaneIR"
    None (default) shows nothing; "Picture" prints the search circuit's text picture and writes
    it to file_name (default "QCircuitTextPic.txt"); "CorvaneIR" writes the circuit as
    CorvaneIR text to file_name (default "CorvaneIR.txt"), printing it when file_name is given.
file_name : str
    The file that records the circuit ("" for the default; with show None and a name, the
    picture is written there without printing).
machine_type : str
    "CPU" (default) for the CPU state-vector machine, or "Zederi" for the cloud machine.
**kwargs
    With "Zederi": api_key, the access key of the cloud account, and ip_compute, the address
    of the computing service.

Returns
-------
dict
    The confidence result: rule key (cause names joined by ",", "->", effect name) to
    confidence, rounded to two decimals.

Examples
--------
>>> import os, tempfile
>>> from talvek_alg.Orvell.orvell import QuantumAssociationRulesMining
>>> path = os.path.join(tempfile.mkdtemp(), "transactions.csv")
>>> with open(path, "w") as f:
...     _ = f.write("milk,bread\nbread,beer\nmilk\n")
>>> with open(path) as f:
...     transaction_data = [line.strip().split(",") for line in f]
>>> mining = QuantumAssociationRulesMining(transaction_data, min_support=0.2, min_conf=0.5)
>>> print(mining.run())
{'bread->milk': 0.5, 'milk->bread': 0.5, 'bread->beer': 0.5, 'beer->bread': 1.0}
)doc";

void def_mining_class() {
  py::object cls = plain_class("QuantumAssociationRulesMining", kClassDoc);
  def_method(cls, "__init__", &construct, "Checks the thresholds and codes the transactions (see the class docstring).",
             py::arg("transaction_data"), py::arg("min_support") = 0.2, py::arg("min_conf") = 0.3);
  def_method(cls, "_get_information", &get_information,
             "(transaction_number, items_length, items, items_dict, transaction_matrix) of a transaction list.",
             py::arg("transaction_data"));
  def_method(cls, "_get_qubit_number", &get_qubit_number, "The number of binary digits of a positive integer.",
             py::arg("number"));
  def_method(cls, "_create_c1", &create_c1, "The one-item candidates of a table, in order of first appearance.",
             py::arg("data_set"));
  def_method(cls, "_get_number_circuit", &get_number_circuit, "X on qlist[position + j] for every 1 bit j of number.",
             py::arg("qlist"), py::arg("position"), py::arg("number"), py::arg("qubit_number"));
  def_method(cls, "_encode_circuit", &encode_circuit,
             "Table lookup: the addressed cell's entry XORed into the digit register after the index register.",
             py::arg("qlist"), py::arg("position"), py::arg("index_qubit_number"), py::arg("items_length"),
             py::arg("transaction_number"));
  def_method(cls, "_query_circuit", &query_circuit,
             "Flip of the qubit after the digit register when the register equals target_number.", py::arg("qlist"),
             py::arg("position"), py::arg("target_number"));
  def_method(cls, "_transfer_to_phase", &transfer_to_phase,
             "U1(pi) on qlist[position + 1] controlled by qlist[position].", py::arg("qlist"), py::arg("position"));
  def_method(cls, "_oracle_cir", &oracle_cir, "The sign change of the cells that hold locating_number.",
             py::arg("qlist"), py::arg("position"), py::arg("locating_number"));
  def_method(cls, "_coin_cir", &coin_cir, "Inversion about the mean on the coin register, then coin and index exchanged.",
             py::arg("qlist"), py::arg("position"));
  def_method(cls, "_gk_cir", &gk_cir, "One search step: the oracle, then the coin circuit.", py::arg("qlist"),
             py::arg("position"), py::arg("locating_number"));
  def_method(cls, "_iter_cir", &iter_cir,
             "Runs the search for one item code: the coin register's probabilities (and the circuit output).",
             py::arg("qlist"), py::arg("clist"), py::arg("position"), py::arg("locating_number"),
             py::arg("_iter_number"), py::arg("show"), py::arg("file_name"), py::arg("machine_type"));
  def_method(cls, "_iter_number", &iter_number, "The number of search steps (odd).");
  def_method(cls, "_get_result", &get_result, "The cells of the most probable coin-register values of one search.",
             py::arg("qlist"), py::arg("clist"), py::arg("position"), py::arg("locating_number"),
             py::arg("_iter_number"), py::arg("show"), py::arg("file_name"), py::arg("machine_type"));
  def_method(cls, "_get_index", &get_index, "Basis-state values to (transaction_index, item_index) cells.",
             py::arg("index"));
  def_method(cls, "_find_f1", &find_f1, "The frequent one-item sets and their support records.", py::arg("qlist"),
             py::arg("clist"), py::arg("position"), py::arg("c1"), py::arg("show"), py::arg("file_name"),
             py::arg("machine_type"));
  def_method(cls, "_find_fk", &find_fk, "Level k joined from level k - 1, with its support records.", py::arg("k"),
             py::arg("fk"), py::arg("fk_dict"));
  def_method(cls, "_fk_result", &fk_result, "Every non-empty level and the support records of their item sets.",
             py::arg("qlist"), py::arg("clist"), py::arg("position"), py::arg("show"), py::arg("file_name"),
             py::arg("machine_type"));
  def_method(cls, "_conf_x_y", &conf_x_y, "supp_xy / supp_x rounded to two decimals.", py::arg("supp_xy"),
             py::arg("supp_x"));
  def_method(cls, "_get_all_conf", &get_all_conf, "The rule dict, or None with fewer than two levels.",
             py::arg("qlist"), py::arg("clist"), py::arg("position"), py::arg("show"), py::arg("file_name"),
             py::arg("machine_type"));
  def_method(cls, "_get_conf_key", &get_conf_key, "The rule key: cause names, \"->\", effect names.",
             py::arg("cause"), py::arg("effect"));
  def_method(cls, "run", &run, kRunDoc, py::arg("show") = py::none(), py::arg("file_name") = "",
             py::arg("machine_type") = "CPU");
}

}  // namespace

TALVEK_ALG_MODULE(orvell, m) {
  ModuleSetup setup(m, "Association-rule mining with an amplitude-amplification search over the transactions.");
  m.attr("os") = py::module_::import("os");
  m.attr("math") = py::module_::import("math");
  m.attr("np") = py::module_::import("numpy");
  m.attr("talvek") = py::module_::import("talvek");
  m.attr("chain") = py::module_::import("itertools").attr("chain");
  star_import(py::module_::import("talvek"));
  def_mining_class();
}
