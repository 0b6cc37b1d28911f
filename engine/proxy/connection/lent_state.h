// The request groups of the proxies' connections: LentState (platform/loop/lent_state.h) or
// kept inline, reached alike through Lent() and Holds().
#pragma once

#include "platform/loop/lent_state.h"

namespace zv {

using platform::LentState;

// The group itself, whether a connection class keeps it inline or lends it (code shared by
// both proxies' connections reaches their groups through this).
template <class T>
T& Lent(T& state) {
  return state;
}
template <class T>
const T& Lent(const T& state) {
  return state;
}
template <class T>
T& Lent(LentState<T>& state) {
  return *state;
}
template <class T>
const T& Lent(const LentState<T>& state) {
  return *state;
}

// Whether the group is there to read or reset: always for an inline group, while lent for a
// lent one.
template <class T>
bool Holds(const T&) {
  return true;
}
template <class T>
bool Holds(const LentState<T>& state) {
  return state.Held();
}

}  // namespace zv
