// The walk rule of a MATCH hop, shared by hop expansion, walk counts, edge aggregates and
// every step of a range, so that a range of k edges walks as the k single hops written out.
//
// A step follows one adjacency entry of the lists the hop reads (out; in when written
// `<-`; out then in when undirected) whose type the hop names. Nothing is remembered along
// a walk: it may take an edge again, straight back over the edge it came by included, as
// two single hops written out do. An undirected hop offers an edge once from each of its
// ends; a self-loop has one end, and its incoming entry repeats the outgoing one, so it is
// one step, not two identical ones.
#pragma once
#include "sql/parsed_query.h"

namespace qd {

inline bool hop_reads_out(const MatchHop& h) { return !h.backward; }
inline bool hop_reads_in(const MatchHop& h) { return h.backward || h.undirected; }

// Whether the entry from `from` to `to`, found in the incoming list when `incoming`, is a
// step of `h`, its type aside. Node numbers of any kind (ids, dense numbers).
template <class Node>
bool hop_steps_over(const MatchHop& h, bool incoming, Node from, Node to) {
  return !(incoming && h.undirected && from == to);
}

}  // namespace qd
