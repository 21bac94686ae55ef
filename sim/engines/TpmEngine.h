// What sits behind the TPM device models: something that executes one TPM
// command and tells how long it took.
#ifndef ZULSIM_TPMENGINE_H_
#define ZULSIM_TPMENGINE_H_

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace zulsim {

enum class TpmFamily { kTpm12, kTpm20 };

struct TpmExecution {
  std::vector<uint8_t> response;
  uint64_t execution_ps = 0;  // virtual time the TPM spends on the command
};

struct TpmExchange {
  std::vector<uint8_t> command;
  std::vector<uint8_t> response;
  unsigned locality = 0;
  uint64_t execution_ps = 0;
};

// What every engine can be made to do wrong (knobs in sim/engines/EngineFaults).
struct TpmEngineFaults {
  // A glitch on the TPM's reset line once the module is done: the TPM loses
  // its started state, which the module cannot see.
  bool reset_after_boot = false;
  // A TPM that is busy (testing itself, yielded, asking to be asked again)
  // answers its own family's PCR read and Startup with this response code and
  // executes neither; every other command runs. Each knob of the kind holds
  // one entry while it is on; the first one on answers.
  std::vector<uint32_t> busy_answers;
};

class TpmEngine {
 public:
  virtual ~TpmEngine() = default;

  virtual TpmFamily family() const = 0;
  // Platform reset (TPM_Init): volatile state is dropped; Startup is needed.
  virtual void Reset() = 0;
  // Before S3 sleep: TPM2_Shutdown(STATE) or TPM_SaveState. True if accepted.
  virtual bool SaveState() = 0;
  // The TPM's own truth, for checks after a boot: does it accept commands
  // now? Asking enters no history and changes nothing.
  virtual bool AcceptsCommands() = 0;

  TpmEngineFaults &faults() { return faults_; }

  // Executes one command at a locality and keeps it in the history.
  TpmExecution Submit(std::span<const uint8_t> command, unsigned locality);

  const std::vector<TpmExchange> &history() const { return history_; }
  void ClearHistory() { history_.clear(); }
  void set_observer(std::function<void(const TpmExchange &)> observer) {
    observer_ = std::move(observer);
  }
  // How long each command takes in virtual time, in place of the engine's
  // own figure (a timing profile sets it; null: the engine's own).
  void set_execution_time(std::function<uint64_t(std::span<const uint8_t>)> time) {
    execution_time_ = std::move(time);
  }

 protected:
  virtual TpmExecution Execute(std::span<const uint8_t> command, unsigned locality) = 0;

 private:
  TpmEngineFaults faults_;
  std::vector<TpmExchange> history_;
  std::function<void(const TpmExchange &)> observer_;
  std::function<uint64_t(std::span<const uint8_t>)> execution_time_;
};

// Big-endian header fields shared by TPM 1.2 and TPM 2.0 commands and responses.
uint16_t TpmTag(std::span<const uint8_t> bytes);
uint32_t TpmSize(std::span<const uint8_t> bytes);
uint32_t TpmCode(std::span<const uint8_t> bytes);  // command code, ordinal or response code
std::vector<uint8_t> TpmResponse(uint16_t tag, uint32_t code, std::span<const uint8_t> body = {});

}  // namespace zulsim

#endif  // ZULSIM_TPMENGINE_H_
