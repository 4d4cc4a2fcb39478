// Patients (placeholder until the patient records land).
#pragma once

namespace dosarin {

class PatientService {};

}  // namespace dosarin
