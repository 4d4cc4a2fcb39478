// The first entries of a long list answer, read while the rest is still arriving, so a
// screen can draw its first page before the whole list has come and been parsed.

const LIST_START = '{"result":[';

// Reads the pieces of an answer text `{"result":[{...},{...},...]}` as they come. push(piece)
// returns the list's first `count` entries once all of them are in (once), null otherwise;
// an answer that is not such a list, or a shorter one, never gives any.
export function listHeadReader(count) {
  let text = '';
  let pos = 0;
  let depth = 0;
  let inString = false;
  let escaped = false;
  let found = 0;
  let done = count < 1;

  function stop(result = null) {
    done = true;
    text = '';
    return result;
  }

  return {
    push(piece) {
      if (done) return null;
      text += piece;
      if (pos === 0) {
        if (text.length < LIST_START.length) return LIST_START.startsWith(text) ? null : stop();
        if (!text.startsWith(LIST_START)) return stop();
        pos = LIST_START.length;
        depth = 1;
      }
      for (; pos < text.length; pos++) {
        const c = text[pos];
        if (inString) {
          if (escaped) escaped = false;
          else if (c === '\\') escaped = true;
          else if (c === '"') inString = false;
        } else if (c === '"') {
          inString = true;
        } else if (c === '{' || c === '[') {
          depth++;
        } else if (c === '}' || c === ']') {
          depth--;
          if (depth === 0) return stop(); // the list ended first
          if (depth === 1 && ++found === count) {
            try {
              return stop(JSON.parse(`${text.slice(LIST_START.length - 1, pos + 1)}]`));
            } catch {
              return stop();
            }
          }
        }
      }
      return null;
    },
  };
}
