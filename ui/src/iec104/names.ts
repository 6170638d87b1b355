// The names of type identifications and causes of transmission in the English interface. The core
// names both in Chinese inside each frame record; the page can name them itself from the standard
// numbers, in the same groups as the core, so an English page shows no Chinese in its frame lists.
// The Chinese interface shows the core's own names.
import type { Locale } from '../i18n/texts'

// Type identification -> standard mnemonic and a short description.
const TYPES: Readonly<Record<number, readonly [string, string]>> = {
  1: ['M_SP_NA_1', 'single point'],
  3: ['M_DP_NA_1', 'double point'],
  5: ['M_ST_NA_1', 'step position'],
  7: ['M_BO_NA_1', 'bitstring'],
  9: ['M_ME_NA_1', 'normalized measurement'],
  11: ['M_ME_NB_1', 'scaled measurement'],
  13: ['M_ME_NC_1', 'float measurement'],
  15: ['M_IT_NA_1', 'integrated totals'],
  20: ['M_PS_NA_1', 'packed single points'],
  21: ['M_ME_ND_1', 'normalized (no quality)'],
  30: ['M_SP_TB_1', 'single point + time tag'],
  31: ['M_DP_TB_1', 'double point + time tag'],
  32: ['M_ST_TB_1', 'step position + time tag'],
  33: ['M_BO_TB_1', 'bitstring + time tag'],
  34: ['M_ME_TD_1', 'normalized + time tag'],
  35: ['M_ME_TE_1', 'scaled + time tag'],
  36: ['M_ME_TF_1', 'float + time tag'],
  37: ['M_IT_TB_1', 'integrated totals + time tag'],
  45: ['C_SC_NA_1', 'single command'],
  46: ['C_DC_NA_1', 'double command'],
  47: ['C_RC_NA_1', 'step command'],
  48: ['C_SE_NA_1', 'set point (normalized)'],
  49: ['C_SE_NB_1', 'set point (scaled)'],
  50: ['C_SE_NC_1', 'set point (float)'],
  51: ['C_BO_NA_1', 'bitstring command'],
  100: ['C_IC_NA_1', 'interrogation'],
  101: ['C_CI_NA_1', 'counter interrogation'],
  102: ['C_RD_NA_1', 'read'],
  103: ['C_CS_NA_1', 'clock synchronization'],
  104: ['C_TS_NA_1', 'test command'],
  105: ['C_RP_NA_1', 'reset process'],
  106: ['C_CD_NA_1', 'delay acquisition'],
  110: ['P_ME_NA_1', 'parameter (normalized)'],
  111: ['P_ME_NB_1', 'parameter (scaled)'],
  112: ['P_ME_NC_1', 'parameter (float)'],
  113: ['P_AC_NA_1', 'parameter activation'],
}

/** The English name of a type identification, grouped as the core groups the ones it does not name. */
export function typeNameEn(ti: number): string {
  const named = TYPES[ti]
  if (named) return `${named[0]} ${named[1]}`
  // The short time tags of 101, which 104 does not use: every even type 2 to 16, and 16 to 19.
  if ((ti >= 2 && ti <= 16 && ti % 2 === 0) || (ti >= 16 && ti <= 19)) return 'legacy time tag (not used in 104)'
  if (ti >= 38 && ti <= 40) return 'M_EP_*_1 protection events'
  if (ti > 51 && ti <= 64) return 'command with time tag'
  if (ti >= 120 && ti <= 127) return 'file transfer'
  return `TI-${ti}`
}

// Cause of transmission -> its name.
const CAUSES: Readonly<Record<number, string>> = {
  1: 'periodic',
  2: 'background scan',
  3: 'spontaneous',
  4: 'initialized',
  5: 'request',
  6: 'activation',
  7: 'activation confirmation',
  8: 'deactivation',
  10: 'activation termination',
  11: 'remote command return',
  12: 'local command return',
  13: 'file transfer',
  20: 'interrogated by station',
  37: 'counter interrogation response',
  44: 'unknown type identification',
  45: 'unknown cause of transmission',
  46: 'unknown common address',
  47: 'unknown information object address',
}

/** The English name of a cause of transmission, grouped as the core groups the interrogation groups. */
export function causeNameEn(cause: number): string {
  const named = CAUSES[cause]
  if (named) return named
  if (cause >= 21 && cause <= 36) return 'interrogated by group'
  if (cause >= 38 && cause <= 41) return 'counter group response'
  return `cot-${String(cause).padStart(2, '0')}`
}

/** The type name an interface in `locale` shows: the core's in Chinese, the page's own in English. */
export function typeName(asdu: { typeId: number; typeName: string }, locale: Locale): string {
  return locale === 'en' ? typeNameEn(asdu.typeId) : asdu.typeName
}

export function causeName(asdu: { cause: number; causeName: string }, locale: Locale): string {
  return locale === 'en' ? causeNameEn(asdu.cause) : asdu.causeName
}
