/*
 * Maps outcomes to fixed names that are written to the decision log and matched again when a line
 * is read back, so renaming one makes older lines carrying it unreadable.
 */
#include "dispatcher/decision.h"

namespace fenno {

const char* decisionOutcomeName(DecisionOutcome o) {
  switch (o) {
    case DecisionOutcome::assigned: return "assigned";
    case DecisionOutcome::followUp: return "follow-up";
    case DecisionOutcome::queued: return "queued";
    case DecisionOutcome::queueUpdated: return "queue-updated";
    case DecisionOutcome::refused: return "refused";
    case DecisionOutcome::stopped: return "stopped";
    case DecisionOutcome::late: return "late";
    case DecisionOutcome::freed: return "freed";
    case DecisionOutcome::openedPR: return "opened-pr";
    case DecisionOutcome::drained: return "drained";
    case DecisionOutcome::ignored: return "ignored";
  }
  // Reached only by a value outside the enumerators.
  return "ignored";
}

}  // namespace fenno
