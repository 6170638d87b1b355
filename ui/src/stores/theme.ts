import { defineStore } from 'pinia'
import { ref } from 'vue'
import { readKey, writeKey } from '../lib/storage'

export type Theme = 'dark' | 'light'
export const THEME_KEY = 'brask-one-theme'

export const useThemeStore = defineStore('theme', () => {
  const theme = ref<Theme>(readKey(THEME_KEY) === 'light' ? 'light' : 'dark')

  function applyTheme(): void {
    const root = document.documentElement
    root.classList.remove('dark', 'light')
    root.classList.add(theme.value)
  }

  function toggleTheme(): void {
    theme.value = theme.value === 'dark' ? 'light' : 'dark'
    writeKey(THEME_KEY, theme.value)
    applyTheme()
  }

  return { theme, applyTheme, toggleTheme }
})
