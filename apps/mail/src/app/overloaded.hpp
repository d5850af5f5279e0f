// Overloaded: a visitor for std::visit built from lambdas, one per alternative.
#pragma once

namespace vemo::mail {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace vemo::mail
