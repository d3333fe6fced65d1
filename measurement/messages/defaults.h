#pragma once

// Declared defaults of the schema. nanopb 0.4 keeps them only inside its field tables; they
// shape the nanopb structure and never fill a record.

#include <cstdint>

extern const int32_t dezazizeduruvi_MeasurementBatch_upload_source_default;
extern const bool
    dezazizeduruvi_MeasurementConfig_check_account_personalized_advertising_status_default;
extern const int32_t dezazizeduruvi_PsmSetting_l_email_first_open_default;
extern const int32_t dezazizeduruvi_PsmSetting_l_phone_first_open_default;
extern const int32_t dezazizeduruvi_PsmSetting_max_sign_in_delay_days_default;
extern const int32_t dezazizeduruvi_PsmSetting_l_email_session_start_default;
extern const int32_t dezazizeduruvi_PsmSetting_l_phone_session_start_default;
