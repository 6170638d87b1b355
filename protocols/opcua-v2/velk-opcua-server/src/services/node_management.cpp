// Node management: AddNodes, AddReferences, DeleteNodes, DeleteReferences and the model rules every
// edit must pass. Each operation is all or nothing: its edits stay only when what they made passes
// the model check, so a failed operation changes nothing. The standard namespace is
// never edited by these services beyond the references that attach new nodes to it.
#include "service.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_set>
#include <variant>

namespace velk::opcua {
namespace {

using namespace ::velk::opcua::services::ids;

// The classes add_node places only by HasSubtype under a parent of the same class, and delete_node
// keeps while subtypes or instances still refer to them.
bool is_type_class(NodeClass c) {
  return c == NodeClass::ObjectType || c == NodeClass::VariableType || c == NodeClass::ReferenceType ||
         c == NodeClass::DataType;
}

// True when the NodeId part alone names a node of this server. A null NodeId passes too, so
// callers that need a real node test is_null or look it up themselves.
bool local(const ExpandedNodeId& id) { return !id.namespace_uri && id.server_index == 0; }

}  // namespace

namespace address_space {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a violation is added. "?" is returned only for a value outside the cases.
std::string_view name(ModelViolation v) {
  switch (v) {
    case ModelViolation::NamespaceOutOfRange:
      return "NamespaceOutOfRange";
    case ModelViolation::InvalidValueRank:
      return "InvalidValueRank";
    case ModelViolation::InvalidTypeDefinition:
      return "InvalidTypeDefinition";
    case ModelViolation::InvalidSubtype:
      return "InvalidSubtype";
    case ModelViolation::SubtypeCycle:
      return "SubtypeCycle";
    case ModelViolation::MissingTarget:
      return "MissingTarget";
    case ModelViolation::InvalidReferenceType:
      return "InvalidReferenceType";
    case ModelViolation::MissingInverse:
      return "MissingInverse";
  }
  return "?";
}

namespace {

// Tests whether a ValueRank and its ArrayDimensions agree. Rank 2 passes with no dimensions or
// with {3, 4} and fails with {3}; rank -1, a scalar, passes only with none.
bool value_rank_ok(std::int32_t rank, const std::vector<std::uint32_t>& dims) {
  if (rank < -3) return false;
  if (rank == -1) return dims.empty();
  if (rank > 0) return dims.empty() || dims.size() == static_cast<std::size_t>(rank);
  // Ranks -3, -2 and 0 get here. They do not fix the number of dimensions, so a list of any length
  // is accepted.
  return true;
}

// The node's supertype is the target of its inverse HasSubtype entry. BaseObjectType is skipped,
// so it ends the walk like having no supertype does. The pointer leads into the node's own
// reference list and holds only while that list is unchanged.
const NodeId* first_supertype(const Node& n) {
  for (const auto& r : n.references)
    if (!r.is_forward && is_ns0(r.reference_type_id, node_ids::HasSubtype) &&
        !is_ns0(r.target_id, node_ids::BaseObjectType))
      return &r.target_id;
  return nullptr;
}

// The rules on the node itself: namespace, value rank, one type definition, one supertype and a
// supertype chain that ends.
std::expected<void, ModelViolation> check_node_rules(const AddressSpace& space, const Node& node) {
  // With three namespace URIs the indexes 0 to 2 pass and 3 fails.
  if (node.node_id.namespace_index >= space.namespace_uris.size())
    return std::unexpected(ModelViolation::NamespaceOutOfRange);
  if (const auto* v = node.as<VariableAttributes>(); v && !value_rank_ok(v->value_rank, v->array_dimensions))
    return std::unexpected(ModelViolation::InvalidValueRank);
  if (const auto* v = node.as<VariableTypeAttributes>(); v && !value_rank_ok(v->value_rank, v->array_dimensions))
    return std::unexpected(ModelViolation::InvalidValueRank);
  // Inverse HasSubtype entries to BaseObjectType are left out of the count, as in first_supertype,
  // so a type may have one of those beside one other supertype. A second other supertype fails.
  int type_definitions = 0, supertypes = 0;
  for (const auto& r : node.references) {
    if (r.is_forward && is_ns0(r.reference_type_id, node_ids::HasTypeDefinition)) ++type_definitions;
    if (!r.is_forward && is_ns0(r.reference_type_id, node_ids::HasSubtype) &&
        !is_ns0(r.target_id, node_ids::BaseObjectType))
      ++supertypes;
  }
  if (type_definitions > 1) return std::unexpected(ModelViolation::InvalidTypeDefinition);
  if (supertypes > 1) return std::unexpected(ModelViolation::InvalidSubtype);
  // The supertype chain must end: a cycle would hang every walk up the hierarchy.
  std::vector<const NodeId*> visited{&node.node_id};
  // Follows the first supertype of each node and compares it with all those passed so far. If A
  // has supertype B and B has supertype A, the walk visits B, then finds A in the list and reports
  // the cycle; a node that is its own supertype fails at the first step.
  for (const Node* n = &node; const NodeId* up = first_supertype(*n);) {
    if (std::ranges::any_of(visited, [&](const NodeId* v) { return *v == *up; }))
      return std::unexpected(ModelViolation::SubtypeCycle);
    visited.push_back(up);
    n = space.find_node(*up);
    // A supertype that is not in the space ends the walk without a violation here; check_reference
    // is what reports it, as MissingTarget.
    if (!n) break;
  }
  return {};
}

// The rules on one reference of the node; the mirror is looked for only when asked, since a reference
// made by `AddressSpace::add_reference` has it by construction.
std::expected<void, ModelViolation> check_reference(const AddressSpace& space, const Node& node, const Reference& r,
                                                    bool mirror) {
  // Target and reference type must exist for entries in both directions. The target comes first,
  // because the mirror test and the class rules below read it.
  const Node* target = space.find_node(r.target_id);
  if (!target) return std::unexpected(ModelViolation::MissingTarget);
  const Node* type = space.find_node(r.reference_type_id);
  if (!type || type->node_class() != NodeClass::ReferenceType)
    return std::unexpected(ModelViolation::InvalidReferenceType);
  // The mirror is the same type pointing back with the direction flipped. Finding it scans the
  // target's whole list, which is costly on a type with many instances.
  if (mirror && std::ranges::find(target->references, Reference{r.reference_type_id, node.node_id, !r.is_forward}) ==
                    target->references.end())
    return std::unexpected(ModelViolation::MissingInverse);
  // The class rules below read the node as source and the target as destination, which holds only
  // for a forward entry. The inverse end is covered when the forward end is checked.
  if (!r.is_forward) return {};
  // Subtyping joins two nodes of one type class: ObjectType to ObjectType passes, ObjectType to
  // VariableType fails, and so does Object to Object.
  if (is_ns0(r.reference_type_id, node_ids::HasSubtype) &&
      (!is_type_class(node.node_class()) || target->node_class() != node.node_class()))
    return std::unexpected(ModelViolation::InvalidSubtype);
  if (is_ns0(r.reference_type_id, node_ids::HasTypeDefinition)) {
    // Only an Object typed by an ObjectType or a Variable typed by a VariableType passes. A
    // HasTypeDefinition from any other class, such as a Method, is a violation.
    const bool ok = (node.node_class() == NodeClass::Object && target->node_class() == NodeClass::ObjectType) ||
                    (node.node_class() == NodeClass::Variable && target->node_class() == NodeClass::VariableType);
    if (!ok) return std::unexpected(ModelViolation::InvalidTypeDefinition);
  }
  return {};
}

// Tests the node's own rules, then each of its references, and stops at the first violation. Pass
// false for `mirrors` only when both ends of every reference are known to have been made together.
std::expected<void, ModelViolation> check_node(const AddressSpace& space, const Node& node, bool mirrors = true) {
  if (auto r = check_node_rules(space, node); !r) return r;
  for (const auto& ref : node.references)
    if (auto r = check_reference(space, node, ref, mirrors); !r) return r;
  return {};
}

}  // namespace

// Checks every node with its mirrors and returns the first violation met in the map's iteration
// order. Edit::commit does not call it, since its cost grows with the whole space; it runs the
// narrower checks on what changed.
std::expected<void, ModelViolation> validate_model(const AddressSpace& space) {
  for (const auto& [id, node] : space.nodes)
    if (auto r = check_node(space, node); !r) return r;
  return {};
}

// Octets a node counts for against the client limits. References are left out because each entry
// is counted by the overload below. Edit::insert stores this number and client_additions_disagree
// computes it again, so a change to any field read here on a client's node must also correct the
// stored number and the total, or the two disagree.
std::size_t counted_size(const Node& node) {
  std::size_t n = held_size(node.node_id) + node.browse_name.name.size() + held_size(node.display_name) +
                  held_size(node.description);
  // Two dimensions add 8 octets, on top of the value and the data type's identifier.
  if (const auto* v = node.as<VariableAttributes>())
    n += held_size(v->value) + v->array_dimensions.size() * sizeof(std::uint32_t) + held_size(v->data_type);
  // A VariableType's value is optional, and an absent one counts as zero.
  if (const auto* v = node.as<VariableTypeAttributes>())
    n += (v->value ? held_size(*v->value) : 0) + v->array_dimensions.size() * sizeof(std::uint32_t) +
         held_size(v->data_type);
  if (const auto* r = node.as<ReferenceTypeAttributes>()) n += held_size(r->inverse_name);
  return n;
}

// The size of one end only. A reference is held as two entries, each with its own target, so it is
// counted once at each end and the two sizes may differ.
std::size_t counted_size(const Reference& entry) {
  return held_size(entry.reference_type_id) + held_size(entry.target_id);
}

// Recomputes from the space what clients added and compares it with the running tally. Returns an
// empty string when they agree, otherwise a text naming the first difference found.
std::string client_additions_disagree(const AddressSpace& space, const ClientAdditions& counted) {
  std::size_t ends = 0, bytes = 0;
  for (const auto& [id, node] : space.nodes) {
    for (const auto& r : node.references)
      if (r.client_added) {
        // Entries are counted, not pairs: one reference made by a client gives two.
        ++ends;
        bytes += counted_size(r);
      }
    // Only nodes in the tally are a client's. One that is not found there is skipped, and its size
    // does not enter the sum.
    if (auto c = counted.nodes.find(id); c != counted.nodes.end()) {
      if (c->second != counted_size(node))
        return fmt::format("node {} holds {} octets, counted {}", id, counted_size(node), c->second);
      bytes += c->second;
    }
  }
  // The loop above walks the space and so cannot see a counted node that no longer exists; this
  // pass looks from the other side.
  for (const auto& [id, size] : counted.nodes)
    if (!space.contains(id)) return fmt::format("node {} is counted but gone", id);
  if (ends != counted.reference_ends)
    return fmt::format("{} reference entries added by clients, counted {}", ends, counted.reference_ends);
  if (bytes != counted.bytes) return fmt::format("clients added {} octets, counted {}", bytes, counted.bytes);
  return {};
}

// Removes the entry at the source and, when asked, its mirror at the target. It works on the space
// directly, with no log to undo it and no change to the tally of client additions, unlike the
// edits made through Edit.
std::expected<void, AddressSpaceError> remove_reference(AddressSpace& space, const NodeId& source, const NodeId& type,
                                                        bool is_forward, const NodeId& target, bool bidirectional) {
  Node* s = space.find_node(source);
  if (!s) return std::unexpected(AddressSpaceError::MissingSource);
  const Reference entry{type, target, is_forward};
  if (std::erase(s->references, entry) == 0) return std::unexpected(AddressSpaceError::MissingReference);
  if (!bidirectional) return {};
  Node* t = space.find_node(target);
  if (!t) return std::unexpected(AddressSpaceError::MissingTarget);
  // The number erased is ignored: a mirror that was not there is no error.
  std::erase(t->references, Reference{type, source, !is_forward});
  return {};
}

}  // namespace address_space

namespace services {
namespace {

// The type named in a model change event, BaseObjectType when the node has none. The delete
// services must ask before they edit, since afterwards the node or its HasTypeDefinition reference
// may be gone.
NodeId affected_type(const AddressSpace& space, const NodeId& id) {
  return address_space::type_definition_of(space, id).value_or(ns0(node_ids::BaseObjectType));
}

// Called only after a commit has kept the edits, so a listener never hears of an operation that
// was undone. The verb is one bit: 1 node added, 2 node deleted, 4 reference added, 8 reference
// deleted. Without a listener nothing happens.
void emit(ServiceContext& ctx, NodeId affected, NodeId type, std::uint8_t verb) {
  if (ctx.state.on_model_change) ctx.state.on_model_change(ModelChange{std::move(affected), std::move(type), verb});
}

// One operation's edits of the live space, all or nothing. Each edit is logged with what undoes it,
// and unless the operation keeps its edits they are undone, newest first, when it ends. Only what the
// edits made is checked against the model rules: the space passed them before, and a node's rules
// depend on its own references and the mirrors on their targets. Nothing is copied and no reference
// list is searched per reference, so the work on the server's owner follows the edit, not the size of
// the space (a folder with thousands of children, a type with thousands of instances).
// What the edits add or take away of what clients added is tallied, and counted when they are kept;
// an operation that would grow it past a limit is refused.
class Edit {
 public:
  // Keeps references to the space and the tally, so both must outlive the object.
  Edit(AddressSpace& space, ClientAdditions& added) : space_(space), added_(added) {}
  // A copy would carry the same log, and its destructor would undo the same edits a second time.
  Edit(const Edit&) = delete;
  Edit& operator=(const Edit&) = delete;
  // Any return before a successful commit ends here, which is why the services can simply return
  // an error code halfway. The order matters: undoing Added and Erased relies on each reference
  // list being as it was right after that edit.
  ~Edit() {
    if (kept_) return;
    for (auto it = log_.rbegin(); it != log_.rend(); ++it) std::visit([this](auto& e) { undo(e); }, *it);
  }

  // A node of the client's.
  bool insert(Node node) {
    // The node is moved into the space below, so its identifier and size are taken first.
    NodeId id = node.node_id;
    const std::size_t size = address_space::counted_size(node);
    // A refused insert returns before anything is logged or tallied, so there is nothing to undo
    // for it.
    if (!space_.insert_node(std::move(node))) return false;
    // The node enters the shared tally at once, while its octets wait in `bytes_` until commit.
    // Undoing the insert therefore erases this entry but needs no correction of the totals.
    added_.nodes.emplace(id, size);
    ++nodes_;
    bytes_ += static_cast<std::ptrdiff_t>(size);
    log_.emplace_back(Inserted{std::move(id)});
    return true;
  }

  // Makes both ends through the space and marks both as the client's. On an error such as a
  // duplicate nothing is logged, and the caller chooses the status.
  std::expected<void, AddressSpaceError> add_reference(const NodeId& source, const NodeId& type, bool is_forward,
                                                       const NodeId& target) {
    auto r = space_.add_reference(source, type, is_forward, target);
    if (!r) return r;
    // Both entries were appended last at their ends; a self-reference put both on one node.
    Node* s = space_.find_node(source);
    Node* t = space_.find_node(target);
    mark(s->references.back());
    // On a self-reference the last entry is already marked above, so the other one is the last but
    // one of the same list. Marking `back()` twice would count one entry double and leave its
    // partner unmarked.
    mark(s == t ? s->references.end()[-2] : t->references.back());
    // Logged in the forward direction whatever was asked: an inverse reference from A to B is
    // stored as B to A, so the check handles one orientation only.
    log_.emplace_back(Added{is_forward ? source : target, type, is_forward ? target : source});
    return r;
  }

  // Takes the node out with all that the space and the tally hold under its identifier. The parts
  // are moved into the log, not copied, and undo puts them back. It does not touch the entries
  // other nodes hold to this one; delete_node erases those. An unknown identifier is ignored.
  void remove(const NodeId& id) {
    auto node = space_.nodes.extract(id);
    if (node.empty()) return;
    // The node map was changed directly and not through a method of the space, so the space is
    // told here. The undo steps that touch the map do the same.
    space_.edited();
    Removed r{std::move(node.mapped()), nullptr, nullptr, std::nullopt};
    if (auto b = space_.bindings.extract(id)) r.binding = std::move(b.mapped());
    if (auto h = space_.method_handlers.extract(id)) r.handler = std::move(h.mapped());
    // Only a client's node has an entry here. Removing one of the server's nodes leaves `nodes_`
    // and the node octets as they were.
    if (auto c = added_.nodes.extract(id)) {
      r.counted = c.mapped();
      --nodes_;
      bytes_ -= static_cast<std::ptrdiff_t>(c.mapped());
    }
    // The entries leave with the node, so those made by clients come off the tally. The mirrors on
    // surviving nodes come off in erase_references, which makes two ends for each such reference.
    for (const auto& ref : r.node.references) unmark(ref);
    log_.emplace_back(std::move(r));
  }

  // Erases the node's references that `pick` names, in one pass; the number erased.
  template <class Pick>
  std::size_t erase_references(const NodeId& id, Pick&& pick) {
    Node* n = space_.find_node(id);
    if (!n) return 0;
    Erased e{id, {}};
    auto& refs = n->references;
    // Survivors slide down over the gaps in their old order. From A, B, C, D with B picked, B is
    // logged with place 1, C moves to place 1, D to place 2, and the list is cut to three.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      if (pick(refs[i])) {
        // Must come before the move below, because the size is computed from the identifiers that
        // the move takes away.
        unmark(refs[i]);
        e.entries.emplace_back(i, std::move(refs[i]));
      } else if (kept++ != i) {
        refs[kept - 1] = std::move(refs[i]);
      }
    }
    refs.resize(kept);
    const std::size_t n_erased = e.entries.size();
    // When nothing matched, the list is as before and no step is logged; the zero returned tells
    // the caller.
    if (n_erased > 0) log_.emplace_back(std::move(e));
    return n_erased;
  }

  // Checks what the edits made (`violation` when it fails), then what they add to what clients
  // added against its limits (BadOutOfMemory); keeps them when both pass.
  StatusCode commit(StatusCode violation) {
    // The checks run after all edits and not after each one, since a state in between may break a
    // rule: a node removed while its neighbours still refer to it, for example. On a failure
    // `kept_` stays false and the destructor undoes everything.
    for (const auto& e : log_)
      if (!std::visit([this](const auto& x) { return check(x); }, e)) return violation;
    // A limit is tested only when the edits raised its count, so deleting works even at a full
    // tally. New nodes are already in `added_.nodes`, while ends and octets are still pending and
    // are added for the test: with 99 ends counted and a limit of 100, one new reference makes 101
    // and is refused.
    if ((nodes_ > 0 && added_.nodes.size() > added_.max_nodes) ||
        (ends_ > 0 && added_.reference_ends + static_cast<std::size_t>(ends_) > added_.max_reference_ends) ||
        (bytes_ > 0 && added_.bytes + static_cast<std::size_t>(bytes_) > added_.max_bytes))
      return codes::kBadOutOfMemory;
    // The sum is made in signed numbers because the change may be negative: 10 ends and a change
    // of -2 give 8.
    added_.reference_ends = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(added_.reference_ends) + ends_);
    added_.bytes = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(added_.bytes) + bytes_);
    kept_ = true;
    return codes::kGood;
  }

 private:
  // The flag stays on the entry in the space, so a later operation that erases it knows to take it
  // off the tally.
  void mark(Reference& r) {
    r.client_added = true;
    ++ends_;
    bytes_ += static_cast<std::ptrdiff_t>(address_space::counted_size(r));
  }
  void unmark(const Reference& r) {
    // The server's own references were never counted, so subtracting them would pull the totals
    // below what clients really added.
    if (!r.client_added) return;
    --ends_;
    bytes_ -= static_cast<std::ptrdiff_t>(address_space::counted_size(r));
  }

  // The identifier is enough: undoing an insert only erases the node again.
  struct Inserted {
    NodeId id;
  };
  struct Added {  // forward, from source to target
    NodeId source, type, target;
  };
  struct Removed {
    Node node;
    std::shared_ptr<ValueBinding> binding;
    std::shared_ptr<MethodHandler> handler;
    std::optional<std::size_t> counted;  // a client's node: the octets counted for it
  };
  struct Erased {
    NodeId id;
    std::vector<std::pair<std::size_t, Reference>> entries;  // places in the list before, ascending
  };

  // Every reference of a new node was made with both ends.
  bool check(const Inserted& e) const {
    // A node that is no longer there when the edits are checked has no rules left to break.
    const Node* n = space_.find_node(e.id);
    return !n || address_space::check_node(space_, *n, false);
  }
  bool check(const Added& e) const {
    const Node* s = space_.find_node(e.source);
    const Node* t = space_.find_node(e.target);
    // Both ends must still exist when the operation commits, otherwise the new reference would
    // dangle.
    if (!s || !t) return false;
    // Both directions are passed because each call looks at one end: the forward one applies the
    // class rules, and both confirm the target and the reference type.
    if (!address_space::check_reference(space_, *s, {e.type, e.target, true}, false) ||
        !address_space::check_reference(space_, *t, {e.type, e.source, false}, false))
      return false;
    // The rules on a node that count its type definitions and supertypes.
    if (is_ns0(e.type, node_ids::HasTypeDefinition)) return address_space::check_node_rules(space_, *s).has_value();
    // In a forward HasSubtype the target is the subtype, so it is the one whose supertypes are
    // counted and whose chain is walked. A type that already had a supertype other than
    // BaseObjectType now has two and fails.
    if (is_ns0(e.type, node_ids::HasSubtype)) return address_space::check_node_rules(space_, *t).has_value();
    return true;
  }
  // A removed node has no rules of its own left; delete_node erases the entries its neighbours
  // held.
  bool check(const Removed&) const { return true; }
  // A reference erased at one end must be gone at the other.
  bool check(const Erased& e) const {
    for (const auto& [place, r] : e.entries) {
      const Node* t = space_.find_node(r.target_id);
      // A target that is gone cannot hold a mirror, which is the case when delete_node clears the
      // neighbours of removed nodes. If the target exists and still points back, half a reference
      // would remain, so the check fails.
      if (t &&
          std::ranges::find(t->references, Reference{r.reference_type_id, e.id, !r.is_forward}) != t->references.end())
        return false;
    }
    return true;
  }

  // References made to this node were logged later and so are already undone when this runs.
  // `bytes_` and `ends_` are left alone because they were never added to the shared totals.
  void undo(Inserted& e) {
    space_.nodes.erase(e.id);
    added_.nodes.erase(e.id);
    space_.edited();
  }
  // The two entries were appended last at their ends.
  void undo(Added& e) {
    // Later edits of these lists have been undone already, so both entries are at the end again.
    // For a self-reference the two pops take both entries from the same list.
    if (Node* t = space_.find_node(e.target); t && !t->references.empty()) t->references.pop_back();
    if (Node* s = space_.find_node(e.source); s && !s->references.empty()) s->references.pop_back();
  }
  void undo(Removed& e) {
    // Copied first, because the node that holds it is moved into the map below.
    NodeId id = e.node.node_id;
    // A null pointer means the node had no binding, and adding it would make the node look bound
    // to live data.
    if (e.binding) space_.bindings.emplace(id, std::move(e.binding));
    if (e.handler) space_.method_handlers.emplace(id, std::move(e.handler));
    if (e.counted) added_.nodes.emplace(id, *e.counted);
    space_.nodes.emplace(std::move(id), std::move(e.node));
    space_.edited();
  }
  // The places are those of the list before the erase and ascend, so each insert finds the earlier
  // ones already back. With B and D erased from A, B, C, D, the list A, C takes B at 1 and then D
  // at 3 and is whole again.
  void undo(Erased& e) {
    Node* n = space_.find_node(e.id);
    if (!n) return;
    for (auto& [place, r] : e.entries)
      n->references.insert(n->references.begin() + static_cast<std::ptrdiff_t>(place), std::move(r));
  }

  AddressSpace& space_;
  ClientAdditions& added_;
  std::vector<std::variant<Inserted, Added, Removed, Erased>> log_;
  // What the edits change of what clients added (nodes_ is already in added_.nodes).
  std::ptrdiff_t nodes_ = 0, ends_ = 0, bytes_ = 0;
  // Set only at the end of a successful commit; while it is false the destructor undoes the log.
  bool kept_ = false;
};

Result<LocalizedText> text(Reader& in) { return binary::read_localized_text(in, kLimits.max_string); }

// Reads an array of UInt32. A length of -1, the null array, gives the same empty vector as a
// length of 0.
Result<std::vector<std::uint32_t>> dimensions(Reader& in) {
  auto n = in.i32();
  if (!n) return std::unexpected(n.error());
  if (*n == -1) return std::vector<std::uint32_t>{};
  // The length is compared with the octets still there before memory is taken for it: with 40
  // octets left, at most 10 elements are accepted. The negative test comes first because the casts
  // would turn a negative length into a huge one.
  if (*n < 0 || static_cast<std::uint64_t>(*n) > kLimits.max_array || static_cast<std::size_t>(*n) > in.remaining() / 4)
    return std::unexpected(CodecError::invalid_length(*n));
  std::vector<std::uint32_t> out(static_cast<std::size_t>(*n));
  // These loads return plain values with no error to test; the check on the remaining octets above
  // is what makes them possible.
  for (auto& d : out) d = in.load<std::uint32_t>();
  return out;
}

// The binary encodings of the attribute structures, in NodeClass bit order.
constexpr std::array<std::uint32_t, 8> kAttributeEncodings{
    type_ids::ObjectAttributes,     type_ids::VariableAttributes,     type_ids::MethodAttributes,
    type_ids::ObjectTypeAttributes, type_ids::VariableTypeAttributes, type_ids::ReferenceTypeAttributes,
    type_ids::DataTypeAttributes,   type_ids::ViewAttributes,
};

// The class's attribute structure into the node; false when it cannot be read.
bool decode_node_attributes(const ExtensionObject& object, std::uint32_t node_class, Node& node) {
  // The class is a single bit whose position is the index in the table: Variable, 2, gives 1 and
  // so VariableAttributes. Zero gives 32, which is past the table and refused below.
  const auto bit = static_cast<std::size_t>(std::countr_zero(node_class));
  // The structure must be the one that belongs to the class. VariableAttributes sent for an Object
  // is refused before any of it is read.
  if (object.encoding != ExtensionObjectEncoding::Binary || !object.body || bit >= kAttributeEncodings.size() ||
      !is_ns0(object.type_id, kAttributeEncodings[bit]))
    return false;
  // A copying reader, so that the strings and values kept in the node do not refer to the request
  // item's body.
  Reader in = Reader::copying(*object.body);
  // A lambda, so that each failed read can leave with its error. The node may be partly filled
  // when that happens; add_node then drops it.
  auto ok = [&]() -> Status {
    // The mask of specified attributes is read only to get past it. The fields after it are taken
    // as sent, whatever its bits say.
    auto skip = in.u32();
    if (!skip) return std::unexpected(skip.error());
    auto dn = text(in);
    if (!dn) return std::unexpected(dn.error());
    auto desc = text(in);
    if (!desc) return std::unexpected(desc.error());
    auto wm = in.u32();
    if (!wm) return std::unexpected(wm.error());
    auto uwm = in.u32();
    if (!uwm) return std::unexpected(uwm.error());
    node.display_name = std::move(*dn);
    node.description = std::move(*desc);
    node.write_mask = *wm;
    node.user_write_mask = *uwm;
// Declares `var` as the result of the read and leaves the lambda when it failed, so the lines
// after it may use `*var`. It expands to two statements and must not be the body of an `if`
// without braces.
#define TAKE(var, expr) \
  auto var = (expr);    \
  if (!var) return std::unexpected(var.error())
    // The reads follow the order of the fields on the wire. Swapping two of them would misread the
    // rest of the structure.
    switch (node_class) {
      case 1: {
        TAKE(en, in.u8());
        node.attributes = ObjectAttributes{*en};
        return {};
      }
      case 2: {
        VariableAttributes v;
        if (auto s = binary::read_variant_into(in, v.value.value, kLimits); !s) return s;
        TAKE(dt, node_id(in));
        TAKE(rank, in.i32());
        TAKE(dims, dimensions(in));
        TAKE(al, in.u8());
        TAKE(ual, in.u8());
        TAKE(msi, in.f64());
        TAKE(hist, binary::read_boolean(in));
        v.data_type = std::move(*dt);
        v.value_rank = *rank;
        v.array_dimensions = std::move(*dims);
        v.access_level = *al;
        v.user_access_level = *ual;
        v.minimum_sampling_interval = *msi;
        v.historizing = *hist;
        node.attributes = std::move(v);
        return {};
      }
      case 4: {
        TAKE(e, binary::read_boolean(in));
        TAKE(ue, binary::read_boolean(in));
        node.attributes = MethodAttributes{*e, *ue, std::nullopt};
        return {};
      }
      case 8: {
        TAKE(a, binary::read_boolean(in));
        node.attributes = ObjectTypeAttributes{*a};
        return {};
      }
      case 16: {
        VariableTypeAttributes v;
        // Read into a local first, because a VariableType's value is optional: a null Variant is
        // stored as no value, not as a DataValue that holds null.
        Variant value;
        if (auto s = binary::read_variant_into(in, value, kLimits); !s) return s;
        TAKE(dt, node_id(in));
        TAKE(rank, in.i32());
        TAKE(dims, dimensions(in));
        TAKE(a, binary::read_boolean(in));
        if (!value.is_null()) v.value = DataValue{std::move(value)};
        v.data_type = std::move(*dt);
        v.value_rank = *rank;
        v.array_dimensions = std::move(*dims);
        v.is_abstract = *a;
        node.attributes = std::move(v);
        return {};
      }
      case 32: {
        TAKE(a, binary::read_boolean(in));
        TAKE(sym, binary::read_boolean(in));
        TAKE(inv, text(in));
        // On the wire the inverse name comes after the two flags, while the structure takes it
        // first.
        node.attributes = ReferenceTypeAttributes{std::move(*inv), *a, *sym};
        return {};
      }
      case 64: {
        TAKE(a, binary::read_boolean(in));
        node.attributes = DataTypeAttributes{std::nullopt, *a};
        return {};
      }
      case 128: {
        TAKE(loops, binary::read_boolean(in));
        TAKE(en, in.u8());
        node.attributes = ViewAttributes{*loops, *en};
        return {};
      }
      // Reached by a number with several bits, such as 3, which picks a table entry by its lowest
      // bit but matches no case. add_node refuses these earlier with valid_node_class.
      default:
        return std::unexpected(CodecError::invalid_length(0));
    }
#undef TAKE
  }();
  // The body must be used up exactly: octets left after the last field make the attributes
  // invalid.
  return ok && in.remaining() == 0;
}

// Exactly one bit from 1 to 128. 4 passes; 3 has two bits and 256 lies past the last class. The
// cast to NodeClass in add_node depends on this.
bool valid_node_class(std::uint32_t c) { return c != 0 && c <= 128 && std::has_single_bit(c); }

}  // namespace

// Tests the request against the space as it is, decodes the attributes, and only then edits: node,
// parent reference, type definition, commit. A failed result carries its status and leaves
// `added_node_id` at its default.
AddNodesResult add_node(ServiceContext& ctx, const AddNodesItem& item) {
  const AddressSpace& space = ctx.space;
  AddNodesResult result;
  auto fail = [&](StatusCode s) {
    result.status = s;
    return result;
  };
  const NodeId& id = item.requested_new_node_id.node_id;
  // The client must choose the identifier; a null one is refused, not replaced by one the server
  // makes up.
  if (!local(item.requested_new_node_id) || id.is_null()) return fail(codes::kBadNodeIdInvalid);
  // The standard namespace belongs to the server: clients add their nodes elsewhere.
  if (id.namespace_index == 0) return fail(codes::kBadNodeIdRejected);
  if (held_size(id) > ClientAdditions::kMaxIdentifierBytes) return fail(codes::kBadNodeIdRejected);
  if (item.browse_name.name.empty()) return fail(codes::kBadBrowseNameInvalid);
  if (space.contains(id)) return fail(codes::kBadNodeIdExists);
  if (!valid_node_class(item.node_class)) return fail(codes::kBadNodeClassInvalid);
  const auto cls = static_cast<NodeClass>(item.node_class);
  if (!local(item.parent_node_id)) return fail(codes::kBadParentNodeIdInvalid);
  const NodeId& parent = item.parent_node_id.node_id;
  // Only an Object or a Variable may come without a parent, and then no reference type may be
  // named, since there is nothing for it to join.
  if (parent.is_null()) {
    if ((cls != NodeClass::Object && cls != NodeClass::Variable) || !item.reference_type_id.is_null())
      return fail(codes::kBadParentNodeIdInvalid);
    // A node without a parent still lands in the server's model: it needs the right to add
    // under the Objects folder.
    if (auto s = address_space::permission_test(space, ns0(node_ids::Objects), ctx.session, permission::kAddNode);
        s != codes::kGood)
      return fail(s);
  } else {
    const Node* p = space.find_node(parent);
    if (!p) return fail(codes::kBadParentNodeIdInvalid);
    if (auto s = address_space::permission_test(space, parent, ctx.session, permission::kAddNode); s != codes::kGood)
      return fail(s);
    const Node* type = space.find_node(item.reference_type_id);
    // Null both when the reference type is not in the space and when that node is of another
    // class, so one test covers the two cases.
    const auto* rt = type ? type->as<ReferenceTypeAttributes>() : nullptr;
    if (!rt) return fail(codes::kBadReferenceTypeIdInvalid);
    if (rt->is_abstract) return fail(codes::kBadReferenceNotAllowed);
    // Types extend the type hierarchy: an ObjectType must hang by HasSubtype under an ObjectType.
    // Instances, Methods and Views take a hierarchical reference instead.
    if (is_type_class(cls)) {
      if (!is_ns0(item.reference_type_id, node_ids::HasSubtype)) return fail(codes::kBadReferenceNotAllowed);
      if (p->node_class() != cls) return fail(codes::kBadParentNodeIdInvalid);
    } else {
      if (!address_space::is_subtype(space, item.reference_type_id, ns0(node_ids::HierarchicalReferences)))
        return fail(codes::kBadReferenceTypeIdInvalid);
    }
  }
  Node node;
  node.node_id = id;
  node.browse_name = item.browse_name;
  // Decoded before the edit starts, so unreadable attributes never touch the live space.
  if (!decode_node_attributes(item.node_attributes, item.node_class, node))
    return fail(codes::kBadNodeAttributesInvalid);
  // A local definition that is not null is used as given. Otherwise an Object or a Variable gets
  // its base type, so neither is left untyped; the other classes get no HasTypeDefinition at all.
  std::optional<NodeId> type_definition;
  if (local(item.type_definition) && !item.type_definition.node_id.is_null())
    type_definition = item.type_definition.node_id;
  else if (cls == NodeClass::Object)
    type_definition = ns0(node_ids::BaseObjectType);
  else if (cls == NodeClass::Variable)
    type_definition = ns0(node_ids::BaseDataVariableType);

  AddressSpace& live = ctx.space;
  // From here on a `fail` return also undoes the edits, through the destructor of `edit`.
  Edit edit(live, ctx.state.client_additions);
  // The node goes in before its references, since a reference is made at both ends and needs both
  // nodes present.
  if (!edit.insert(std::move(node))) return fail(codes::kBadInvalidArgument);
  if (!parent.is_null() && !edit.add_reference(parent, item.reference_type_id, true, id))
    return fail(codes::kBadInvalidArgument);
  if (type_definition) {
    const Node* t = live.find_node(*type_definition);
    // A first test on the class of the definition. The commit is stricter: a definition given for
    // an ObjectType may pass here, but check_reference accepts HasTypeDefinition only from an
    // Object or a Variable, so it ends in BadInvalidArgument.
    const NodeClass expected = (cls == NodeClass::Object || cls == NodeClass::ObjectType) ? NodeClass::ObjectType
                               : (cls == NodeClass::Variable || cls == NodeClass::VariableType)
                                   ? NodeClass::VariableType
                                   : cls;
    if (!t || t->node_class() != expected) return fail(codes::kBadTypeDefinitionInvalid);
    if (!edit.add_reference(id, ns0(node_ids::HasTypeDefinition), true, *type_definition))
      return fail(codes::kBadTypeDefinitionInvalid);
  }
  if (auto s = edit.commit(codes::kBadInvalidArgument); s != codes::kGood) return fail(s);
  emit(ctx, id, type_definition.value_or(ns0(node_ids::BaseObjectType)), 1);
  result.added_node_id = id;
  return result;
}

// Joins two existing nodes. The rights are tested before the namespace, so a client without them
// gets the permission status even for a standard node.
StatusCode add_reference(ServiceContext& ctx, const AddReferencesItem& item) {
  const AddressSpace& space = ctx.space;
  if (item.target_server_uri && !item.target_server_uri->empty()) return codes::kBadServerUriInvalid;
  if (!local(item.target_node_id)) return codes::kBadNodeIdInvalid;
  if (!space.contains(item.source_node_id)) return codes::kBadSourceNodeIdInvalid;
  if (auto s = address_space::permission_test(space, item.source_node_id, ctx.session, permission::kAddReference);
      s != codes::kGood)
    return s;
  // References of the standard namespace are the server's: one added there (a subtype cycle, a
  // hierarchy loop) would corrupt every type query, and the delete services cannot undo it.
  if (item.source_node_id.namespace_index == 0) return codes::kBadInvalidState;
  const NodeId& target = item.target_node_id.node_id;
  const Node* t = space.find_node(target);
  if (!t) return codes::kBadTargetNodeIdInvalid;
  // Zero means the client did not state the target's class. Any other value must match: 2,
  // Variable, for a target that is an Object is refused.
  if (item.target_node_class != 0 && item.target_node_class != static_cast<std::uint32_t>(t->node_class()))
    return codes::kBadNodeClassInvalid;
  const Node* type = space.find_node(item.reference_type_id);
  if (!type || type->node_class() != NodeClass::ReferenceType) return codes::kBadReferenceTypeIdInvalid;
  Edit edit(ctx.space, ctx.state.client_additions);
  // A reference that already exists is reported as Good, but no event is sent, since nothing
  // changed. Any other error becomes BadInvalidArgument.
  if (auto r = edit.add_reference(item.source_node_id, item.reference_type_id, item.is_forward, target); !r)
    return r.error() == AddressSpaceError::DuplicateReference ? codes::kGood : codes::kBadInvalidArgument;
  if (auto s = edit.commit(codes::kBadInvalidArgument); s != codes::kGood) return s;
  // The type is read after the commit, so a HasTypeDefinition added by this very call is already
  // seen.
  emit(ctx, item.source_node_id, affected_type(ctx.space, item.source_node_id), 4);
  return codes::kGood;
}

namespace {

// The nodes a delete takes with it: the children the node owns (HasChild and its subtypes, forward)
// that have no hierarchical parent outside the set, recursively; never a node of the standard namespace.
std::vector<NodeId> deletion_set(const AddressSpace& space, const NodeId& root) {
  // The root comes first and stays there; delete_node relies on it when it starts its rights check
  // at the second entry.
  std::vector<NodeId> set{root};
  std::unordered_set<NodeId> members{root};
  std::deque<NodeId> queue{root};
  auto in_set = [&](const NodeId& id) { return members.contains(id); };
  while (!queue.empty()) {
    const Node* n = space.find_node(queue.front());
    queue.pop_front();
    if (!n) continue;
    for (const auto& r : n->references) {
      // Skipping members already taken also ends the search when owned nodes form a loop.
      if (!r.is_forward || r.target_id.namespace_index == 0 || in_set(r.target_id)) continue;
      if (!address_space::is_subtype(space, r.reference_type_id, ns0(node_ids::HasChild))) continue;
      const Node* child = space.find_node(r.target_id);
      if (!child) continue;
      // Judged against the set as it is now, which still works for a parent that joins later. If R
      // owns C and P, and P owns C, then C is passed over at R because P is outside; P joins, and
      // when its own references are walked C has no parent outside and joins too.
      const bool other_parent = std::ranges::any_of(child->references, [&](const Reference& back) {
        return !back.is_forward && !in_set(back.target_id) &&
               address_space::is_subtype(space, back.reference_type_id, ns0(node_ids::HierarchicalReferences));
      });
      if (other_parent) continue;
      // Added at once, so the next child of the same node is judged with this one already in the
      // set.
      members.insert(r.target_id);
      set.push_back(r.target_id);
      queue.push_back(r.target_id);
    }
  }
  return set;
}

}  // namespace

// Decides from the unchanged space which nodes go and whether the client may remove each of them,
// and only then removes them with the references their neighbours hold.
StatusCode delete_node(ServiceContext& ctx, const DeleteNodesItem& item) {
  const AddressSpace& space = ctx.space;
  const Node* node = space.find_node(item.node_id);
  if (!node) return codes::kBadNodeIdUnknown;
  if (auto s = address_space::permission_test(space, item.node_id, ctx.session, permission::kDeleteNode);
      s != codes::kGood)
    return s;
  // A Variable bound to live data belongs to whoever feeds it (the simulator lists and drives its
  // points): no client removes it, alone or with a parent, whatever its rights, so the device and
  // its address space keep one set of points.
  if (space.bindings.contains(item.node_id)) return codes::kBadUserAccessDenied;
  if (item.node_id.namespace_index == 0) return codes::kBadInvalidState;
  // A type in use stays: a forward HasSubtype entry means it has subtypes, an inverse
  // HasTypeDefinition entry means a node is typed by it.
  if (is_type_class(node->node_class()))
    for (const auto& r : node->references) {
      if ((r.is_forward && is_ns0(r.reference_type_id, node_ids::HasSubtype)) ||
          (!r.is_forward && is_ns0(r.reference_type_id, node_ids::HasTypeDefinition)))
        return codes::kBadInternalError;
    }
  // Read now because the node and its references are gone when the event is sent.
  const NodeId type = affected_type(space, item.node_id);
  // A reference of the node to itself does not count, as no other node is affected by it.
  const bool referenced =
      std::ranges::any_of(node->references, [&](const Reference& r) { return !(r.target_id == item.node_id); });
  if (referenced && !item.delete_target_references) return codes::kBadReferenceNotAllowed;
  // Without the flag the node has no references to other nodes at this point, so it has no
  // children to take along.
  const auto set =
      item.delete_target_references ? deletion_set(space, item.node_id) : std::vector<NodeId>{item.node_id};
  // Every node removed needs the right to remove it, not only the one named.
  for (std::size_t i = 1; i < set.size(); ++i) {
    if (space.bindings.contains(set[i])) return codes::kBadUserAccessDenied;
    if (auto s = address_space::permission_test(space, set[i], ctx.session, permission::kDeleteNode); s != codes::kGood)
      return s;
  }
  AddressSpace& live = ctx.space;
  Edit edit(live, ctx.state.client_additions);
  const std::unordered_set<NodeId> gone(set.begin(), set.end());
  // Only nodes that referred to a removed one can hold references to it: each of them loses those
  // in one pass over its list, however many of its children go.
  std::unordered_set<NodeId> neighbours;
  for (const auto& id : set) {
    // The node's own list is what tells who refers to it, because every reference has both ends.
    // It must be read before remove() takes the node out.
    if (const Node* n = live.find_node(id))
      for (const auto& r : n->references)
        if (!gone.contains(r.target_id)) neighbours.insert(r.target_id);
    edit.remove(id);
  }
  // Runs after all nodes are out, so when commit checks the erased entries their targets no longer
  // exist and no mirror can be found.
  for (const auto& id : neighbours)
    edit.erase_references(id, [&](const Reference& r) { return gone.contains(r.target_id); });
  if (auto s = edit.commit(codes::kBadInvalidArgument); s != codes::kGood) return s;
  // One event for the node named in the request; the children that went with it get none of their
  // own.
  emit(ctx, item.node_id, type, 2);
  return codes::kGood;
}

// Erases the source's entry and, when asked, the target's mirror. Both steps are in one Edit, so a
// failure in the second puts the first back.
StatusCode delete_reference(ServiceContext& ctx, const DeleteReferencesItem& item) {
  const AddressSpace& space = ctx.space;
  if (!local(item.target_node_id)) return codes::kBadNodeIdInvalid;
  const Node* type = space.find_node(item.reference_type_id);
  if (!type || type->node_class() != NodeClass::ReferenceType) return codes::kBadReferenceTypeIdInvalid;
  if (!space.contains(item.source_node_id)) return codes::kBadNodeIdUnknown;
  if (auto s = address_space::permission_test(space, item.source_node_id, ctx.session, permission::kRemoveReference);
      s != codes::kGood)
    return s;
  const NodeId& target = item.target_node_id.node_id;
  // Both ends are tested, because removing the mirror would also edit the target's list.
  if (item.source_node_id.namespace_index == 0 || target.namespace_index == 0) return codes::kBadInvalidState;
  // Read before the erase: if the entry is the node's HasTypeDefinition, its type could not be
  // found afterwards.
  const NodeId affected = affected_type(space, item.source_node_id);
  Edit edit(ctx.space, ctx.state.client_additions);
  const Reference entry{item.reference_type_id, target, item.is_forward};
  // Nothing was erased or logged at this point, so leaving here changes nothing.
  if (edit.erase_references(item.source_node_id, [&](const Reference& r) { return r == entry; }) == 0)
    return codes::kBadNoMatch;
  if (item.delete_bidirectional) {
    // The source's entry is already erased; returning here puts it back in its old place.
    if (!ctx.space.contains(target)) return codes::kBadReferenceNotAllowed;
    const Reference mirror{item.reference_type_id, item.source_node_id, !item.is_forward};
    // The number erased is not tested: a mirror that was already missing is accepted.
    edit.erase_references(target, [&](const Reference& r) { return r == mirror; });
  }
  // When only one end was asked for and the mirror still exists, the check on Erased finds it, the
  // source's entry is restored, and the client gets BadReferenceNotAllowed.
  if (auto s = edit.commit(codes::kBadReferenceNotAllowed); s != codes::kGood) return s;
  emit(ctx, item.source_node_id, affected, 8);
  return codes::kGood;
}

// ---- wire ----

namespace {

Result<ExpandedNodeId> expanded(Reader& in) {
  return binary::read_expanded_node_id(in, kLimits.max_byte_string, kLimits.max_string);
}

}  // namespace

// Has its own decoding and response because each result carries a node identifier beside the
// status. The list is decoded in full before the first node is added, so a malformed item anywhere
// means no item is carried out.
ServiceResult add_nodes(ServerState& state, const RequestContext& request, Bytes body) {
  // The nodes keep their identifiers and values: copies, not slices of the request.
  Reader in = Reader::copying(std::move(body));
  VELK_UA_READ(header, services::header(in));
  // The fields are read in wire order, which is not the order in which add_node tests them.
  VELK_UA_READ(items, list<AddNodesItem>(in, [](Reader& r) -> Result<AddNodesItem> {
                 AddNodesItem x;
                 auto parent = expanded(r);
                 if (!parent) return std::unexpected(parent.error());
                 auto type = node_id(r);
                 if (!type) return std::unexpected(type.error());
                 auto requested = expanded(r);
                 if (!requested) return std::unexpected(requested.error());
                 auto name = binary::read_qualified_name(r, kLimits.max_string);
                 if (!name) return std::unexpected(name.error());
                 auto cls = r.u32();
                 if (!cls) return std::unexpected(cls.error());
                 auto attrs = binary::read_extension_object(r, kLimits.max_byte_string, kLimits.max_string);
                 if (!attrs) return std::unexpected(attrs.error());
                 auto td = expanded(r);
                 if (!td) return std::unexpected(td.error());
                 x.parent_node_id = std::move(*parent);
                 x.reference_type_id = std::move(*type);
                 x.requested_new_node_id = std::move(*requested);
                 x.browse_name = std::move(*name);
                 x.node_class = *cls;
                 x.node_attributes = std::move(*attrs);
                 x.type_definition = std::move(*td);
                 return x;
               }));
  VELK_UA_CHECK(end(in));
  auto ctx = session_context(state, request, header);
  if (!ctx) return std::unexpected(ctx.error());
  // A count that is not accepted gives this status for the whole call, with an empty result list
  // and no item run.
  const auto result = count_status(items.size());
  std::vector<AddNodesResult> results;
  // The vector has the name of the namespace `codes`, yet `codes::kGood` below still means the
  // namespace: a name before `::` is looked up without regard to variables.
  std::vector<StatusCode> codes;
  if (result == codes::kGood)
    for (const auto& item : items) {
      // Items run in order and each has its own Edit, so a later item may name a node added by an
      // earlier one as its parent, and one that fails leaves the others' nodes in place.
      results.push_back(add_node(*ctx, item));
      codes.push_back(results.back().status);
    }
  return respond(response_header(header, result), [&](Buffer& out) -> Status {
    if (auto s = binary::write_array_count(out, results.size()); !s) return s;
    // A failed item still writes its identifier, at its default value, so results and items keep
    // the same order and number.
    for (const auto& r : results) {
      binary::put(out, r.status.value);
      if (auto s = binary::write_node_id(out, r.added_node_id); !s) return s;
    }
    return binary::write_diagnostic_infos(out, operation_diagnostics(header.return_diagnostics, codes));
  });
}

// Only gives the decoder for one item and the operation to run on it; status_service does the
// rest, as a single status is all that an item returns.
ServiceResult add_references(ServerState& state, const RequestContext& request, Bytes body) {
  return status_service<AddReferencesItem>(
      state, request, std::move(body),
      [](Reader& r) -> Result<AddReferencesItem> {
        AddReferencesItem x;
        auto source = node_id(r);
        if (!source) return std::unexpected(source.error());
        auto type = node_id(r);
        if (!type) return std::unexpected(type.error());
        auto fwd = binary::read_boolean(r);
        if (!fwd) return std::unexpected(fwd.error());
        // On the wire the server URI comes before the target, so it is read even for a local
        // target; add_reference accepts it only when absent or empty.
        auto uri = binary::read_string(r, kLimits.max_string);
        if (!uri) return std::unexpected(uri.error());
        auto target = expanded(r);
        if (!target) return std::unexpected(target.error());
        auto cls = r.u32();
        if (!cls) return std::unexpected(cls.error());
        x.source_node_id = std::move(*source);
        x.reference_type_id = std::move(*type);
        x.is_forward = *fwd;
        x.target_server_uri = std::move(*uri);
        x.target_node_id = std::move(*target);
        x.target_node_class = *cls;
        return x;
      },
      [](ServiceContext& ctx, const AddReferencesItem& item) { return add_reference(ctx, item); });
}

// The flag read after the identifier is what lets delete_node take owned children along; without
// it only a node with no references to others can go.
ServiceResult delete_nodes(ServerState& state, const RequestContext& request, Bytes body) {
  return status_service<DeleteNodesItem>(
      state, request, std::move(body),
      [](Reader& r) -> Result<DeleteNodesItem> {
        auto id = node_id(r);
        if (!id) return std::unexpected(id.error());
        auto del = binary::read_boolean(r);
        if (!del) return std::unexpected(del.error());
        return DeleteNodesItem{std::move(*id), *del};
      },
      [](ServiceContext& ctx, const DeleteNodesItem& item) { return delete_node(ctx, item); });
}

// The flag for both directions comes last on the wire, after the target. Whether leaving it false
// can succeed is settled in delete_reference, when the edit is checked.
ServiceResult delete_references(ServerState& state, const RequestContext& request, Bytes body) {
  return status_service<DeleteReferencesItem>(
      state, request, std::move(body),
      [](Reader& r) -> Result<DeleteReferencesItem> {
        DeleteReferencesItem x;
        auto source = node_id(r);
        if (!source) return std::unexpected(source.error());
        auto type = node_id(r);
        if (!type) return std::unexpected(type.error());
        auto fwd = binary::read_boolean(r);
        if (!fwd) return std::unexpected(fwd.error());
        auto target = expanded(r);
        if (!target) return std::unexpected(target.error());
        auto bidi = binary::read_boolean(r);
        if (!bidi) return std::unexpected(bidi.error());
        x.source_node_id = std::move(*source);
        x.reference_type_id = std::move(*type);
        x.is_forward = *fwd;
        x.target_node_id = std::move(*target);
        x.delete_bidirectional = *bidi;
        return x;
      },
      [](ServiceContext& ctx, const DeleteReferencesItem& item) { return delete_reference(ctx, item); });
}

}  // namespace services
}  // namespace velk::opcua
