/*
 * Compares clause trees, finds the variable of a find element, flattens a find spec into element
 * pointers and renders :in entries as text. The switches run on kind(), which is the variant's
 * index, so the std::get in a case matches the alternative held.
 */
#include "query/parse/ast.hpp"

#include "core/format.hpp"

namespace velsar::query {

// Defaulted here because Not and Or hold vectors of Clause, which is still incomplete inside its
// own definition; equality recurses through nested bodies in order.
bool Clause::Not::operator==(const Not&) const = default;
bool Clause::Or::operator==(const Or&) const = default;
bool Clause::operator==(const Clause&) const = default;

const std::string& FindElem::var() const {
  switch (kind()) {
    case Kind::Var:
      return std::get<Var>(v).name;
    case Kind::Pull:
      return std::get<Pull>(v).var;
    case Kind::Aggregate:
      // Leaves the switch so that the final return covers this case.
      break;
  }
  return std::get<Aggregate>(v).var;
}

std::vector<const FindElem*> FindSpec::elems() const {
  std::vector<const FindElem*> out;
  switch (kind()) {
    case Kind::Rel:
      // The reference matters: the address of a copy would dangle after its iteration.
      for (const auto& e : std::get<Rel>(v).elems) out.push_back(&e);
      break;
    case Kind::Coll:
      out.push_back(&std::get<Coll>(v).elem);
      break;
    case Kind::Tuple:
      for (const auto& e : std::get<Tuple>(v).elems) out.push_back(&e);
      break;
    case Kind::Scalar:
      out.push_back(&std::get<Scalar>(v).elem);
      break;
  }
  return out;
}

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Separating before all but the first name makes an empty list print as [].
    if (i > 0) out += ", ";
    core::append_quoted(out, names[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string debug(const InSpec& spec) {
  switch (spec.kind()) {
    case InSpec::Kind::Db:
      return "Db(" + core::quoted(std::get<InSpec::Db>(spec.v).name) + ")";
    case InSpec::Kind::Rules:
      return "Rules";
    case InSpec::Kind::Scalar:
      return "Scalar(" + core::quoted(std::get<InSpec::Scalar>(spec.v).var) + ")";
    case InSpec::Kind::Tuple:
      return "Tuple(" + quoted_list(std::get<InSpec::Tuple>(spec.v).vars) + ")";
    case InSpec::Kind::Coll:
      return "Coll(" + core::quoted(std::get<InSpec::Coll>(spec.v).var) + ")";
    case InSpec::Kind::Rel:
      return "Rel(" + quoted_list(std::get<InSpec::Rel>(spec.v).vars) + ")";
  }
  // Reached only when kind() matches no case, as with a valueless variant.
  return {};
}

}  // namespace velsar::query
