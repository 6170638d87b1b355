import { defineStore } from 'pinia'
import { ref } from 'vue'
import { TEXTS, type Locale } from '../i18n/texts'
import { readKey, writeKey } from '../lib/storage'

export const LOCALE_KEY = 'brask-one-locale'
export type TextParams = Record<string, string | number | boolean | null | undefined>

/**
 * Looks a key up for a locale; a missing key is shown as itself. Each parameter fills its first
 * placeholder. A count text has its singular form under its key + ".one", taken when {n} is 1.
 */
export function translate(locale: Locale, key: string, params?: TextParams): string {
  const one = params?.n === 1 || params?.n === '1'
  const entry = (one && TEXTS[key + '.one']) || TEXTS[key]
  let text = entry ? entry[locale === 'zh' ? 0 : 1] : key
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      // A function replacement keeps "$" in values literal.
      text = text.replace(`{${name}}`, () => String(value))
    }
  }
  return text
}

export const useI18nStore = defineStore('i18n', () => {
  const stored = readKey(LOCALE_KEY)
  const locale = ref<Locale>(stored === 'en' ? 'en' : 'zh')

  function setLocale(next: Locale): void {
    locale.value = next
    writeKey(LOCALE_KEY, next)
    document.documentElement.setAttribute('lang', next === 'zh' ? 'zh-CN' : 'en')
  }

  function toggleLocale(): void {
    setLocale(locale.value === 'zh' ? 'en' : 'zh')
  }

  function t(key: string, params?: TextParams): string {
    return translate(locale.value, key, params)
  }

  return { locale, setLocale, toggleLocale, t }
})
