// The names zulsim's reports give the module's six commands (the decoded
// images), as tests expect them.
#ifndef ZUL_TESTS_SUPPORT_COMMANDNAMES_H_
#define ZUL_TESTS_SUPPORT_COMMANDNAMES_H_

#include <string>

namespace zultest {

inline const std::string kPcrRead20 = "TPM2_PCR_Read";
inline const std::string kClear20 = "TPM2_Startup(SU_CLEAR)";
inline const std::string kState20 = "TPM2_Startup(SU_STATE)";
inline const std::string kPcrRead12 = "TPM_ORD_PcrRead";
inline const std::string kClear12 = "TPM_ORD_Startup(ST_CLEAR)";
inline const std::string kState12 = "TPM_ORD_Startup(ST_STATE)";

}  // namespace zultest

#endif  // ZUL_TESTS_SUPPORT_COMMANDNAMES_H_
