// One firmware update of any kind at a time: the bootloader hand-overs (display,
// motor controller, lock controller) and the BLE board's update share the
// bike's lines and the key line, so a second update is refused while one runs.
#pragma once

// Claims the module's update for WHAT (a short name for the log); 1 when
// claimed, 0 (with a log line naming the update that runs) when another holds it.
int update_claim(const char* what);
// Claims like update_claim for a holder whose claim can end by itself (a
// transfer whose sender went silent): the claim counts as given back once
// STILL_HELD returns 0.
int update_claim_while(const char* what, int (*still_held)());
// Gives the claim back (only its holder calls this).
void update_release();
// Gives the claim back when WHAT (the same pointer) holds it.
void update_release_of(const char* what);
// The name of the update that holds the claim, or null.
const char* update_claimed_by();

// Holds the claim for a scope.
class UpdateClaim {
 public:
  explicit UpdateClaim(const char* what) : held_(update_claim(what) == 1) {}
  ~UpdateClaim() {
    if (held_) update_release();
  }
  UpdateClaim(const UpdateClaim&) = delete;
  UpdateClaim& operator=(const UpdateClaim&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};
