// "14:30" -> "2:30 PM". Texts without a colon, or whose hour is not a number, come back
// unchanged; seconds are dropped.
export function formatTime12(text) {
  if (!text) return '';
  if (!text.includes(':')) return text;
  const [hourPiece, minutePiece] = text.split(':');
  const minutes = minutePiece === '' ? '00' : minutePiece;
  const hour = parseInt(hourPiece, 10);
  if (Number.isNaN(hour)) return text;
  const suffix = hour >= 12 ? 'PM' : 'AM';
  const hour12 = hour === 0 ? 12 : hour > 12 ? hour - 12 : hour;
  return `${hour12}:${minutes} ${suffix}`;
}
