"""ASR damage: the word error rate of a recogniser on an enhanced clip against its transcript of the clean one.

The recogniser (Whisper, run by tools/speech_scores.py) is told each clip's
language, which comes from the evaluation set's index: a clip's ``language``
field where the set records one, otherwise what its source (and speaker, for
sources that are one voice per language) is known to speak. Transcripts are
normalised the same way on both sides before words are compared, so that case,
punctuation and bracketed non-speech notes (``[music]``, ``(laughs)``) count
for nothing; languages written without spaces between words are compared
character by character.
"""
from __future__ import annotations

import re
import unicodedata
from pathlib import PurePosixPath
from typing import Optional

# Sources that speak one language.
SOURCE_LANGUAGES = {
    "fillets": "cs",       # fillets-ng-data-cs: the Czech dubbing
    "fillets_en": "en",    # fillets-ng-data: the English voices
    "festvox_ru": "ru",
    "flite": "en",
    "hts": "en",
    "gcin": "zh",          # Mandarin syllables
    "piper": "en",         # the English Piper voices
}
# Sources whose speaker is named by its language (a code, perhaps with a region: "en_GB", "fr_CA_f_June").
LANGUAGE_NAMED_SPEAKERS = {"asterisk", "asterisk_ru", "klettres", "ktuberling", "qabcs"}
HEDGEWARS_PACKS = {"Default_es": "es", "Default_pl": "pl", "Default_ru": "ru", "Default_uk": "uk",
                   "Russian": "ru", "Russian_pl": "pl"}  # every other pack speaks English
# 0 A.D.'s unit voices speak reconstructed ancient languages: the nearest language the recogniser
# knows is given, and the one it knows no relative of is left out.
ZERO_AD_CIVILISATIONS = {"greek": "el", "latin": "la", "persian": "fa", "napatan": None}
# Regional or minor codes of the sources, to the language the recogniser knows them as.
LANGUAGE_ALIASES = {"nb": "no", "nds": "de", "wa": "fr"}
# Written without spaces between words: compared by characters.
UNSPACED_LANGUAGES = {"zh", "ja", "th", "lo", "km", "my", "bo", "yue"}


def clip_language(entry: dict) -> Optional[str]:
    """The language code of one clip of an index (None where it is not known).

    A ``language`` field wins; otherwise the source decides, through its speaker
    where the source has one voice per language; espeak's voices speak many
    languages, and its file names start with the language.
    """
    if entry.get("language"):
        code = str(entry["language"])
    else:
        source, speaker = str(entry.get("source", "")), str(entry.get("speaker", ""))
        if source in SOURCE_LANGUAGES:
            code = SOURCE_LANGUAGES[source]
        elif source in LANGUAGE_NAMED_SPEAKERS:
            code = speaker
        elif source == "hedgewars":
            code = HEDGEWARS_PACKS.get(speaker, "en")
        elif source == "0ad_voice":
            code = ZERO_AD_CIVILISATIONS.get(speaker.rsplit("_", 1)[0])
        elif source == "espeak" and entry.get("speech_files"):
            code = PurePosixPath(entry["speech_files"][0]).name.split("_", 1)[0]
        else:
            code = None
    if not code:
        return None
    code = re.split(r"[_@-]", code, maxsplit=1)[0].lower()
    return LANGUAGE_ALIASES.get(code, code)


_BRACKETED = re.compile(r"\[[^\]]*\]|\([^)]*\)|<[^>]*>")


def normalise(text: str, language: Optional[str] = None) -> list[str]:
    """The words of a transcript for comparison: NFKC, case-folded, bracketed notes removed,
    punctuation and symbols as spaces, apostrophes and marks inside words kept (so "don't" stays
    one word); characters instead of words for languages written without spaces."""
    text = _BRACKETED.sub(" ", unicodedata.normalize("NFKC", text)).casefold()
    kept = []
    for character in text:
        category = unicodedata.category(character)
        if character in "'’":
            kept.append("'")
        elif category[0] in "PSZC":
            kept.append(" ")
        else:
            kept.append(character)
    words = [word.strip("'") for word in "".join(kept).split()]
    words = [word for word in words if word]
    if language in UNSPACED_LANGUAGES:
        return [character for word in words for character in word]
    return words


def word_errors(reference: str, hypothesis: str, language: Optional[str] = None) -> tuple[int, int]:
    """(substitutions + deletions + insertions, words in the reference) after normalisation."""
    import jiwer

    reference_words, hypothesis_words = normalise(reference, language), normalise(hypothesis, language)
    if not reference_words:
        return len(hypothesis_words), 0
    if not hypothesis_words:
        return len(reference_words), len(reference_words)
    result = jiwer.process_words(" ".join(reference_words), " ".join(hypothesis_words))
    return result.substitutions + result.deletions + result.insertions, len(reference_words)
