#pragma once
// The interface module that the scripted build of the inline module plays: its detection
// answers, its type and every vector operation come from the script a test sets, and each
// operation is recorded. The test's kernel image exports these calls.
enum iom_op {
  IOM_OP_GET_BYPASS_SLAVE,
  IOM_OP_GET_BYPASS_SLAVE_AT_START,
  IOM_OP_GET_BYPASS_CAPS,
  IOM_OP_GET_WD_SET_CAPS,
  IOM_OP_SET_BYPASS,
  IOM_OP_SET_BYPASS_AT_START,
  IOM_OP_GET_BYPASS,
  IOM_OP_GET_BYPASS_AT_START,
  IOM_OP_GET_BYPASS_CHANGE,
  IOM_OP_SET_DIS_BYPASS,
  IOM_OP_GET_DIS_BYPASS,
  IOM_OP_SET_BYPASS_PWOFF,
  IOM_OP_GET_BYPASS_PWOFF,
  IOM_OP_SET_BYPASS_PWUP,
  IOM_OP_GET_BYPASS_PWUP,
  IOM_OP_SET_BYPASS_WD,
  IOM_OP_SET_BYPASS_WD_AT_START,
  IOM_OP_GET_BYPASS_WD,
  IOM_OP_GET_WD_EXPIRE_TIME,
  IOM_OP_RESET_BYPASS_WD_TIMER,
  IOM_OP_SET_STD_NIC,
  IOM_OP_GET_STD_NIC,
  IOM_OP_SET_TX,
  IOM_OP_GET_TX,
  IOM_OP_SET_TAP,
  IOM_OP_GET_TAP,
  IOM_OP_GET_TAP_CHANGE,
  IOM_OP_SET_DIS_TAP,
  IOM_OP_GET_DIS_TAP,
  IOM_OP_SET_TAP_PWUP,
  IOM_OP_GET_TAP_PWUP,
  IOM_OP_SET_WD_EXP_MODE,
  IOM_OP_GET_WD_EXP_MODE,
  IOM_OP_SET_WD_AUTORESET,
  IOM_OP_SET_WD_AUTORESET_AT_START,
  IOM_OP_GET_WD_AUTORESET,
  IOM_OP_INIT_INLINE_INFO,
  IOM_OP_COUNT
};

// The detection answer for a port (1, 0 or -1) and the module type (iom_type_t).
int iom_script_detect(int if_index);
int iom_script_type(void);
// One operation: recorded with its port and argument, answered by the script (out, when not
// null, is the operation's out-argument).
int iom_script_op(int op, int if_index, int arg, int *out);
