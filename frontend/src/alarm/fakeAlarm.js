// For tests: the payload of one "reminder:alarm" event, a refill of drug `id` raised by the
// scheduler's check number `check`; `more` overrides any key.
export const alarmPayload = (id, check, more = {}) => ({
  id,
  title: `Refill needed: Drug ${id}`,
  patient_id: id * 10,
  patient_name: `Patient ${id}`,
  medication_name: `Drug ${id}`,
  reminder_time: '09:00',
  repeat_pattern: 'daily',
  check,
  ...more,
});
