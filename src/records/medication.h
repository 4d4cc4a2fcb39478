// Medications and the product catalogue (placeholder until the patient records land).
#pragma once

namespace dosarin {

class MedicationService {};

}  // namespace dosarin
