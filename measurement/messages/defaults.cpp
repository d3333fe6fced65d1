/*
 * Defines the constants that defaults.h declares; the include must stay, because without those
 * extern declarations a namespace-scope const has internal linkage and other files could not link
 * to it.
 */
#include "measurement/messages/defaults.h"

const int32_t dezazizeduruvi_MeasurementBatch_upload_source_default = 0;
const bool dezazizeduruvi_MeasurementConfig_check_account_personalized_advertising_status_default =
    false;
const int32_t dezazizeduruvi_PsmSetting_l_email_first_open_default = 14;
const int32_t dezazizeduruvi_PsmSetting_l_phone_first_open_default = 11;
const int32_t dezazizeduruvi_PsmSetting_max_sign_in_delay_days_default = 60;
const int32_t dezazizeduruvi_PsmSetting_l_email_session_start_default = 13;
const int32_t dezazizeduruvi_PsmSetting_l_phone_session_start_default = 11;
