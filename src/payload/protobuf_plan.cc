/*
 * Checks type numbers: 1 to 18 are planned, except groups (10).
 */
#include "payload/protobuf_plan.h"

namespace kelpo_schema::payload {

bool IsPlannedFieldType(int type) { return type >= 1 && type <= 18 && type != 10; }

}  // namespace kelpo_schema::payload
